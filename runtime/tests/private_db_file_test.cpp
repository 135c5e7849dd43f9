/*
 * Tests runtime::prepare_private_db_file, which hands back the very string it was given. It
 * creates a missing plain path empty with mode 0600 whatever the umask, leaves an existing file's
 * mode and content alone, and creates nothing for names that are not plain paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/private_db_file.h"
#include "tests/testkit/testkit.h"

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so that
    // 0600 compares exactly.
    return st.st_mode & 07777;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Makes dir the current folder for the life of the object.
class CurrentFolder {
public:
    // getcwd with a null buffer and size 0 allocates the name with malloc, hence the free-based
    // deleter.
    explicit CurrentFolder(const std::string& dir) : old_(::getcwd(nullptr, 0))
    {
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~CurrentFolder()
    {
        // A null old_ means getcwd failed, so there is nowhere to go back to.
        if (old_)
            (void)::chdir(old_.get());
    }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    // getcwd's own copy of the folder's name.
    const std::unique_ptr<char, Free> old_;
};

TEST(PrivateDbFile, NewFileIsExactly0600WhateverTheUmask)
{
    testkit::TempDir dir;
    // 0277 would clear the owner's write bit, so the mode must not rest on the umask alone.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        const std::string path = dir / ("repo" + std::to_string(mask) + ".db");
        // umask is process-wide, so it is restored straight after the call, before any assertion.
        const mode_t old = ::umask(mask);
        const std::string& returned = runtime::prepare_private_db_file(path);
        ::umask(old);
        EXPECT_EQ(&returned, &path);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(testkit::read_file(path), "");
    }
}

TEST(PrivateDbFile, ExistingFileKeepsItsModeAndContent)
{
    testkit::TempDir dir;
    const std::string path = dir / "repo.db";
    testkit::write_file(path, "kept");
    // 0640 differs from 0600, so a reset to 0600 would show.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    runtime::prepare_private_db_file(path);
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(testkit::read_file(path), "kept");
}

TEST(PrivateDbFile, NamesThatAreNoPlainFileAreLeftAlone)
{
    testkit::TempDir dir;
    // Any relative file created by mistake lands in the temporary folder, where exists finds it.
    const CurrentFolder here(dir.path());
    for (const char* name : {"", ":memory:", "file:repo.db", "file:repo.db?mode=rwc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runtime::prepare_private_db_file(name), name);
        // The empty name is skipped because stat on an empty path always fails.
        if (*name) {
            EXPECT_FALSE(exists(name));
        }
    }
}

}  // namespace
