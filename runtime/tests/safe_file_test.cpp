// Opening files in folders that others may write to, and whole-file reads.

#include "runtime/safe_file.h"
#include "runtime/read_whole_file.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace {

// What a test puts at the path under test.
enum class Entry { missing, regular, link_to_victim, folder, fifo, dev_zero_link };

void plant(const testkit::TempDir& dir, const std::string& name, Entry entry)
{
    const std::string path = dir / name;
    switch (entry) {
    case Entry::missing:
        break;
    case Entry::regular:
        testkit::write_file(path, "left over");
        break;
    case Entry::link_to_victim:
        ASSERT_EQ(::symlink((dir / "victim").c_str(), path.c_str()), 0);
        break;
    case Entry::folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    case Entry::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    case Entry::dev_zero_link:
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        break;
    }
}

struct OpenCase {
    const char* name;
    Entry entry;
    bool opens;       // a valid descriptor comes back
    bool refused;     // SafeFile::Refused is thrown
    const char* says; // part of the refusal's text
};

// Plants each case's entry at "f" beside a file "victim" and lets attempt
// open the path; attempt checks what it got. A refusal must be expected and
// name the path and what stands there, and the victim is never written.
template <class Attempt>
void run_cases(const std::vector<OpenCase>& cases, Attempt attempt)
{
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        testkit::write_file(dir / "victim", "victim");
        plant(dir, "f", c.entry);
        try {
            attempt(dir / "f", c);
            EXPECT_FALSE(c.refused);
        } catch (const runtime::SafeFile::Refused& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(dir / "f"), std::string::npos) << e.what();
        }
        EXPECT_EQ(testkit::read_file(dir / "victim"), "victim");
    }
}

}  // namespace

// An existing file is opened only when it is a regular file, never through a
// link, and an open never blocks (a FIFO without a writer would).
TEST(SafeFile, OpenAcceptsOnlyRegularFiles)
{
    const std::vector<OpenCase> cases = {
        {"regular", Entry::regular, true, false, ""},
        {"missing", Entry::missing, false, false, ""},
        {"link", Entry::link_to_victim, false, true, "symbolic link"},
        {"folder", Entry::folder, false, true, "folder"},
        {"fifo", Entry::fifo, false, true, "FIFO"},
        {"zero", Entry::dev_zero_link, false, true, "symbolic link"},
    };
    run_cases(cases, [](const std::string& path, const OpenCase& c) {
        runtime::UniqueFd fd = runtime::SafeFile::open(path, O_RDONLY);
        EXPECT_EQ(fd.valid(), c.opens);
        if (fd.valid()) {
            // Reads block again as for any file once it is opened.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(runtime::SafeFile::read_capped(fd.get(), 100, path), "left over");
        }
    });
}

// A new file: a left-over regular file of our own account is replaced;
// anything else at the path is refused and left as it was, and a link's
// target is never written.
TEST(SafeFile, CreateNewReplacesOnlyOurOwnLeftOver)
{
    const std::vector<OpenCase> cases = {
        {"nothing there", Entry::missing, true, false, ""},
        {"our left-over", Entry::regular, true, false, ""},
        {"link", Entry::link_to_victim, false, true, "symbolic link"},
        {"folder", Entry::folder, false, true, "folder"},
        {"fifo", Entry::fifo, false, true, "FIFO"},
    };
    run_cases(cases, [](const std::string& path, const OpenCase& c) {
        runtime::UniqueFd fd = runtime::SafeFile::create_new(path, 0600);
        EXPECT_EQ(fd.valid(), c.opens);
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "new", 3), 3);
        EXPECT_EQ(testkit::read_file(path), "new");
        EXPECT_TRUE(runtime::SafeFile::same_file(path, fd.get()));
    });
}

TEST(SafeFile, CreateNewRefusesAFileOfAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    testkit::TempDir dir;
    testkit::write_file(dir / "theirs", "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_THROW(runtime::SafeFile::create_new(dir / "theirs"), runtime::SafeFile::Refused);
    EXPECT_EQ(testkit::read_file(dir / "theirs"), "theirs");
}

// Only the file we opened is removed: a file put in its place stays.
TEST(SafeFile, RemoveIfSameLeavesAReplacementAlone)
{
    testkit::TempDir dir;
    runtime::UniqueFd ours = runtime::SafeFile::create_new(dir / "f");
    ASSERT_EQ(::rename((dir / "f").c_str(), (dir / "moved").c_str()), 0);
    testkit::write_file(dir / "f", "someone else's");
    EXPECT_FALSE(runtime::SafeFile::remove_if_same(dir / "f", ours.get()));
    EXPECT_EQ(testkit::read_file(dir / "f"), "someone else's");
    EXPECT_TRUE(runtime::SafeFile::remove_if_same(dir / "moved", ours.get()));
    EXPECT_EQ(::access((dir / "moved").c_str(), F_OK), -1);
}

// Whole-file reads: links to files followed (a configured certificate may be
// one), nothing that blocks or never ends read, a ceiling on the size.
TEST(ReadWholeFile, ReadsRegularFilesUpToTheCeiling)
{
    testkit::TempDir dir;
    const std::string content = testkit::random_bytes(200000, 5);
    testkit::write_file(dir / "f", content);
    EXPECT_EQ(runtime::read_whole_file(dir / "f", content.size()), content);
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(runtime::read_whole_file(dir / "link", content.size()), content);
    EXPECT_THROW(runtime::read_whole_file(dir / "f", content.size() - 1), runtime::SafeFile::Refused);

    testkit::write_file(dir / "empty", "");
    EXPECT_EQ(runtime::read_whole_file(dir / "empty", 10), "");
    EXPECT_EQ(runtime::read_whole_file(dir / "missing", 10), "");
    EXPECT_EQ(runtime::read_whole_file(dir.path(), 10), "");
    EXPECT_EQ(runtime::read_whole_file("", 10), "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(runtime::read_whole_file(dir / "fifo", 10), "");
    EXPECT_EQ(runtime::read_whole_file("/dev/zero", 10), "");
}
