// PidStore on real shared-memory objects (/dev/shm), under a name of this
// test process so that a running daemon is never touched.

#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/pid_store.h"
#include "runtime/unique_fd.h"
#include "tests/testkit/testkit.h"

namespace {

// Removes the object before and after each test, so a leftover from a crashed earlier run or a
// failed assertion never carries into the next test.
class PidStoreTest : public ::testing::Test {
protected:
    void SetUp() override { runtime::PidStore::remove(name); }
    void TearDown() override { runtime::PidStore::remove(name); }

    // The raw bytes of the object as another program would see them.
    std::string raw_bytes() const
    {
        // Linux shows POSIX shared-memory objects as files under /dev/shm, so this reads the
        // object without going through PidStore.
        return testkit::read_file("/dev/shm/" + name);
    }

    // The process id in the name keeps concurrent test runs apart. The raw shm_open below adds the
    // leading slash that this name lacks.
    const std::string name = "zov_pid_store_test_" + std::to_string(::getpid());
};

TEST_F(PidStoreTest, CreateStoreReadRemove)
{
    runtime::PidStore::create(name);
    EXPECT_EQ(raw_bytes(), std::string(4, '\0')) << "a new object is 4 zero bytes";
    EXPECT_EQ(runtime::PidStore::read_pid(name), 0u);

    // Four distinct byte values make the stored byte order visible in raw_bytes().
    runtime::PidStore::store_pid(name, 0x01020304u);
    EXPECT_EQ(runtime::PidStore::read_pid(name), 0x01020304u);
    EXPECT_EQ(raw_bytes(), std::string("\x04\x03\x02\x01", 4)) << "little-endian, 4 bytes";

    runtime::PidStore::store_pid(name, 1234);
    EXPECT_EQ(runtime::PidStore::read_pid(name), 1234u) << "a later store overwrites";

    // remove reports true only when there was an object to delete.
    EXPECT_TRUE(runtime::PidStore::remove(name));
    EXPECT_FALSE(runtime::PidStore::remove(name)) << "nothing left to remove";
}

TEST_F(PidStoreTest, CreateRefusesAnExistingObjectAndKeepsItsId)
{
    runtime::PidStore::create(name);
    runtime::PidStore::store_pid(name, 777);
    try {
        // A second create on the same name must throw, and the read_pid below shows that the
        // stored 777 survived.
        runtime::PidStore::create(name);
        FAIL() << "second create succeeded";
    } catch (const std::exception& e) {
        EXPECT_TRUE(runtime::PidStore::is_already_exists(e)) << e.what();
    }
    EXPECT_EQ(runtime::PidStore::read_pid(name), 777u);
}

TEST_F(PidStoreTest, OperationsOnAnAbsentObject)
{
    // Without create, reading and storing both throw, and remove reports false.
    EXPECT_ANY_THROW(runtime::PidStore::read_pid(name));
    EXPECT_ANY_THROW(runtime::PidStore::store_pid(name, 1));
    EXPECT_FALSE(runtime::PidStore::remove(name));
    EXPECT_ANY_THROW(runtime::PidStore::read_pid(name)) << "store_pid must not create it";
}

TEST_F(PidStoreTest, OtherCreateFailuresAreNotReportedAsExisting)
{
    try {
        // A slash in the name makes creation fail for a reason other than existence, which
        // is_already_exists must not take for the existing-object case.
        runtime::PidStore::create("no/such/folder/" + name);
        FAIL() << "create with a slash in the name succeeded";
    } catch (const std::exception& e) {
        EXPECT_FALSE(runtime::PidStore::is_already_exists(e)) << e.what();
    }
    // An exception that PidStore never raised also gives false.
    EXPECT_FALSE(runtime::PidStore::is_already_exists(std::runtime_error("x")));
}

TEST_F(PidStoreTest, ObjectOutlivesTheProcessThatWroteIt)
{
    // The child creates the object and stores its own pid, then leaves through _exit so it runs
    // none of the parent's inherited exit handlers. Exit code 1 marks any throw.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            runtime::PidStore::create(name);
            runtime::PidStore::store_pid(name, static_cast<uint32_t>(::getpid()));
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After the writer has exited, the parent reads back the pid that fork returned for it.
    EXPECT_EQ(runtime::PidStore::read_pid(name), static_cast<uint32_t>(child));
}

TEST_F(PidStoreTest, EmptyObjectLeftByACrashedCreatorIsHandled)
{
    // A creator that died before sizing the object leaves 0 bytes behind.
    const std::string shm_name = "/" + name;
    // O_EXCL with no sizing leaves a zero-length object, as a creator that died between open and
    // resize would.
    runtime::UniqueFd fd(::shm_open(shm_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644));
    ASSERT_TRUE(fd.valid());
    // Closed before PidStore touches the object, so this descriptor plays no part.
    fd.reset();

    EXPECT_ANY_THROW(runtime::PidStore::read_pid(name)) << "no read past the end";
    // store_pid grows the empty object to 4 bytes instead of failing, so the next read succeeds.
    runtime::PidStore::store_pid(name, 42);
    EXPECT_EQ(runtime::PidStore::read_pid(name), 42u);
    EXPECT_EQ(raw_bytes().size(), 4u);
}

}  // namespace
