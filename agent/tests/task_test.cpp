/*
 * Runs agent::Task against real shell children: the static mask_command rewrites a command line,
 * and the tests then call start(), wait for done and read the parsed output snapshot, exit_code()
 * and the fate of json_file. Each Task here is built from a command, the default GUI tag text and
 * a chunk size of 65536. The tests read the public fields directly: cmd holds the masked line,
 * runner the real one and its byte count, and last_sent_size the size last reported. Every wait is
 * bounded at 30 s, so a child that hangs fails an assertion instead of blocking the run.
 */
#include "agent/task.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/tagged_output.h"
#include "tests/testkit/testkit.h"

using agent::Task;
using testing::HasSubstr;

namespace {

// Shared by every Task below, so the ---GUI_TAG_START_/END_ markers in the commands are recognised
// as tags.
const std::string tags = runtime::GuiTagSet::default_tags_text();
constexpr uint64_t chunk = 65536;
constexpr auto bound = std::chrono::seconds(30);

// Polls done until it reads 1 and returns false after 30 s; callers wrap it in ASSERT_TRUE.
bool wait_done(Task& task)
{
    return testkit::wait_until([&] { return task.done.load() == 1; }, bound);
}

}  // namespace

TEST(TaskMask, PasswordValueIsMaskedOutsideQuotesOnly)
{
    struct Case {
        std::string line;
        std::string masked;
    };
    // Only a double-quoted value after a -p that stands outside any quote becomes eight asterisks,
    // whatever its length, even when it is empty or unterminated. A -p inside a -u value or inside
    // single quotes is left alone, and a line without one, including the empty line, comes back
    // unchanged.
    const Case cases[] = {
        {"../standby/zovctl -o sync --mode GUI  -u \"bob\" -p \"s3cret\" -d qcf1",
         "../standby/zovctl -o sync --mode GUI  -u \"bob\" -p \"********\" -d qcf1"},
        // An escaped quote does not end the value.
        {"zovctl --mode GUI  -p \"a\\\"b c\\\\\" -d q", "zovctl --mode GUI  -p \"********\" -d q"},
        // A user value that looks like the option is no password.
        {"zovctl --mode GUI  -u \"x -p \" -p \"pw\"", "zovctl --mode GUI  -u \"x -p \" -p \"********\""},
        {"zovctl --mode GUI  -u \"a\\\" -p \\\"b\" -p \"pw\"",
         "zovctl --mode GUI  -u \"a\\\" -p \\\"b\" -p \"********\""},
        {"zovctl 'it -p \"x\"' --mode GUI ", "zovctl 'it -p \"x\"' --mode GUI "},
        {"zovctl --mode GUI  -p \"unterminated", "zovctl --mode GUI  -p \"********\""},
        {"zovctl --mode GUI  -p \"\"", "zovctl --mode GUI  -p \"********\""},
        {"zovctl -f qcf_list --mode GUI ", "zovctl -f qcf_list --mode GUI "},
        {"", ""},
    };
    // The streamed line names the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(Task::mask_command(c.line), c.masked) << c.line;
}

TEST(TaskRun, ChildGetsTheRealLineAndTheTaskReportsTheMaskedOne)
{
    // The shell must receive the password intact for printf to print it, and exit 4 checks that
    // the exit code gets through as well.
    Task task("printf '%s|' -p \"s3cret\"; exit 4", tags, chunk);
    // cmd is the masked form used for reporting, while runner.command keeps the real line given to
    // the child.
    EXPECT_EQ(task.cmd, "printf '%s|' -p \"********\"; exit 4");
    EXPECT_EQ(task.runner.command, "printf '%s|' -p \"s3cret\"; exit 4");
    task.start();
    ASSERT_TRUE(wait_done(task));
    // printf reuses the format '%s|' for each argument, which gives "-p|s3cret|".
    EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT", ""), "-p|s3cret|");
    EXPECT_EQ(task.exit_code(), 4);
}

TEST(TaskRun, TaggedBlocksOfTheChildAreParsed)
{
    // Untagged text goes to OUTPUT, each PROGRESS block under progress and each ERROR block under
    // errors. The error text here is written to stderr, so both streams are collected. The JSON
    // block is parsed into the JSON subtree.
    Task task(
        "echo before; echo ---GUI_TAG_START_PROGRESS---; echo 'step 1'; echo ---GUI_TAG_END_PROGRESS---; "
        "echo ---GUI_TAG_START_ERROR---; echo 'bad disk' >&2; echo ---GUI_TAG_END_ERROR---; "
        "echo ---GUI_TAG_START_JSON---; echo '{\"qcf\":\"q1\",\"state\":\"ok\"}'; "
        "echo ---GUI_TAG_END_JSON---",
        tags, chunk);
    task.start();
    ASSERT_TRUE(wait_done(task));
    ASSERT_TRUE(task.has_new_output());
    const auto result = task.output.snapshot();
    EXPECT_THAT(result.get<std::string>("OUTPUT"), HasSubstr("before\n"));
    EXPECT_EQ(result.get_child("progress").front().second.data(), "step 1\n");
    EXPECT_EQ(result.get_child("errors").front().second.data(), "bad disk\n");
    EXPECT_EQ(result.get<std::string>("JSON.qcf"), "q1");
    EXPECT_EQ(result.get<std::string>("JSON.state"), "ok");
    EXPECT_EQ(task.exit_code(), 0);
}

TEST(TaskRun, HasNewOutputAnswersOncePerGrowthAndAgainAfterReset)
{
    testkit::TempDir dir;
    // The child loops until this file exists, so the test can hold it between its two lines.
    const std::string gate = dir / "gate";
    // Prints one line, waits (bounded) for the gate file, prints another.
    Task task("echo one; i=0; while [ ! -f " + testkit::sh_quote(gate) +
                  " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo two",
              tags, chunk);
    task.start();
    // 4 bytes is "one\n"; the test waits until that is read instead of relying on timing.
    ASSERT_TRUE(testkit::wait_until([&] { return task.runner.bytes_read() == 4; }, bound));
    EXPECT_TRUE(task.has_new_output());
    EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT"), "one\n");
    // Nothing has been read since the last call, so the answer is now false.
    EXPECT_FALSE(task.has_new_output());
    EXPECT_EQ(task.done.load(), 0);

    // Resetting last_sent_size to 0 makes the whole current output count as new again.
    task.last_sent_size = 0;   // as launch-updates does
    EXPECT_TRUE(task.has_new_output());
    EXPECT_FALSE(task.has_new_output());

    // Creating the gate ends the child's loop, so it prints "two" and exits.
    testkit::write_file(gate, "");
    ASSERT_TRUE(wait_done(task));
    EXPECT_TRUE(task.has_new_output());
    EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT"), "one\ntwo\n");
    EXPECT_FALSE(task.has_new_output());
    // Eight bytes, the length of "one\ntwo\n", is the size last reported.
    EXPECT_EQ(task.last_sent_size, 8u);
}

TEST(TaskRun, WaiterAndListenerAreWokenByTheTask)
{
    // The two writes are split by a sleep, which gives separate reads with output before the end.
    Task task("echo one; sleep 0.2; echo two; exit 5", tags, chunk);
    std::mutex lock;
    int calls = 0;
    bool heard_done = false;
    // The listener runs concurrently with this thread, so calls and heard_done are only touched
    // under lock.
    task.on_change([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        heard_done = heard_done || task.done.load() == 1;
    });
    task.start();
    // Blocks with no bound until the task ends.
    task.wait_done();
    EXPECT_EQ(task.done.load(), 1);
    EXPECT_EQ(task.exit_code(), 5);
    EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT", ""), "one\ntwo\n");
    // done can become 1 before the listener's last call, so the test waits until the listener has
    // seen it.
    ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard<std::mutex> guard(lock);
        return heard_done;
    }, bound));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_GE(calls, 3) << "one call per read with output, one for the end";
}

// The task's thread sleeps without a timer between the Runner's signals: a
// child whose last line comes long before its end is seen to end only through
// the signal of the Runner's end.
TEST(TaskRun, DoneFollowsAChildThatEndsLongAfterItsLastLine)
{
    // The second command closes stdout and stderr before sleeping. The Runner therefore sees the
    // end of output 0.3 s before the exit, and done must still follow the exit.
    for (const char* command : {"echo one; sleep 0.3; exit 6", "echo one; exec >&- 2>&-; sleep 0.3; exit 6"}) {
        SCOPED_TRACE(command);
        Task task(command, tags, chunk);
        task.start();
        ASSERT_TRUE(wait_done(task));
        EXPECT_EQ(task.exit_code(), 6);
        EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT", ""), "one\n");
    }
}

TEST(TaskRun, SilentChildNeverHasNewOutput)
{
    Task task("exit 0", tags, chunk);
    // Before start there is nothing, so nothing is new.
    EXPECT_FALSE(task.has_new_output());
    task.start();
    ASSERT_TRUE(wait_done(task));
    EXPECT_FALSE(task.has_new_output());
    // A child that prints nothing leaves no OUTPUT key, and the tree stays empty.
    EXPECT_TRUE(task.output.snapshot().empty());
}

TEST(TaskJsonFile, RemovedOnceTheChildHasEndedWhateverItsOutcome)
{
    struct Case {
        std::string name;
        std::string command;   // {} stands for the file's path
        std::string work_dir;  // a Runner that cannot start its child
        int exit_code;
        std::string output;
    };
    // A work_dir that does not exist keeps the child from starting, which reads as exit code 1
    // with no output.
    const Case cases[] = {
        {"success", "cat {}", "", 0, "{\"a\":1}"},
        {"failure", "cat {}; exit 9", "", 9, "{\"a\":1}"},
        {"child removed it", "rm -f {}", "", 0, ""},
        {"child could not start", "cat {}", "/nonexistent/folder", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const std::string file = dir / "0123456789abcdef.json";
        testkit::write_file(file, "{\"a\":1}");
        std::string command = c.command;
        // Puts the quoted path in place of the {} placeholder.
        command.replace(command.find("{}"), 2, testkit::sh_quote(file));

        // Stderr is captured so that a "remove" report for a failed removal can be detected.
        testing::internal::CaptureStderr();
        {
            Task task(command, tags, chunk);
            task.json_file = file;
            task.runner.work_dir = c.work_dir;
            task.start();
            ASSERT_TRUE(wait_done(task));
            EXPECT_EQ(task.exit_code(), c.exit_code);
            EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT", ""), c.output);
        }   // the destructor joins the task's thread, which removes the file
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(boost::filesystem::exists(file));
        // Even when the child deleted the file itself, the task must not report a failed removal.
        EXPECT_THAT(err, testing::Not(HasSubstr("remove\n")));
    }
}

TEST(TaskJsonFile, RemovedWhenTheTaskIsNeverStarted)
{
    testkit::TempDir dir;
    const std::string file = dir / "never.json";
    testkit::write_file(file, "{}");
    {
        // The task is never started, so only its destructor can remove the file.
        Task task("cat " + testkit::sh_quote(file), tags, chunk);
        task.json_file = file;
    }
    EXPECT_FALSE(boost::filesystem::exists(file));
}

TEST(TaskJsonFile, FailedRemovalIsReportedAndTheTaskStillEnds)
{
    testkit::TempDir dir;
    // A folder that is not empty cannot be removed as a file.
    const std::string folder = dir / "busy";
    // A folder that holds a file makes the removal fail.
    boost::filesystem::create_directories(folder);
    testkit::write_file(folder + "/inside", "x");

    testing::internal::CaptureStderr();
    {
        Task task("exit 0", tags, chunk);
        task.json_file = folder;
        task.start();
        ASSERT_TRUE(wait_done(task));
    }
    // The failure is reported as exactly "remove\n", and the task has still reached done.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "remove\n");
    EXPECT_TRUE(boost::filesystem::exists(folder + "/inside"));
}

TEST(TaskJsonFile, NoFileNothingRemovedNothingReported)
{
    // With json_file unset, the task removes nothing and writes nothing to stderr.
    testing::internal::CaptureStderr();
    {
        Task task("echo hi", tags, chunk);
        task.start();
        ASSERT_TRUE(wait_done(task));
        EXPECT_EQ(task.output.snapshot().get<std::string>("OUTPUT", ""), "hi\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
