// ChildWait and Pidfd with real children: what ends a wait, that the child
// is left for its owner to reap, and that a pidfd never signals a process
// that is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/child_process.h"
#include "runtime/child_wait.h"
#include "runtime/pidfd.h"
#include "runtime/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Outcome = runtime::ChildWait::Outcome;

runtime::ChildProcess start(const std::string& command)
{
    // Opened and handed to the ChildProcess options; it is closed when this function returns,
    // after the child has been started with it.
    const runtime::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return runtime::ChildProcess(command, {"", {}, null.get(), false});
}

// True while pid has ended but nobody has reaped it.
bool ended_unreaped(pid_t pid)
{
    siginfo_t info{};
    // WNOHANG returns at once and WNOWAIT leaves the status in place; when no child has ended,
    // waitid still returns 0 with si_pid left at the zero set above, hence the pid check.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(ChildWait, WhatEndsAWait)
{
    enum class Wake { none, eventfd, hung_up_pipe };
    // wait_for_end_first lets the child finish before the wait under test, so a ready wake
    // descriptor and an ended child meet in one call.
    const struct {
        const char* what;
        const char* command;
        bool wait_for_end_first;
        Wake wake;
        std::chrono::milliseconds timeout;
        Outcome expected;
    } cases[] = {
        {"the child's end", "exit 3", false, Wake::none, runtime::ChildWait::forever, Outcome::ended},
        {"a wake-up descriptor while the child runs", "sleep 30", false, Wake::eventfd,
         runtime::ChildWait::forever, Outcome::woken},
        {"a pipe whose writer has gone", "sleep 30", false, Wake::hung_up_pipe, runtime::ChildWait::forever,
         Outcome::woken},
        {"nothing within the time", "sleep 30", false, Wake::none, 0ms, Outcome::timed_out},
        {"nothing within a longer time", "sleep 30", false, Wake::none, 30ms, Outcome::timed_out},
        {"the end wins over a ready descriptor", "exit 3", true, Wake::eventfd, runtime::ChildWait::forever,
         Outcome::ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::ChildProcess child = start(c.command);
        const runtime::ChildWait& waiter = child.waiter();
        ASSERT_EQ(waiter.pid(), child.pid());
        if (c.wait_for_end_first) {
            ASSERT_EQ(waiter.wait({}), Outcome::ended);
        }
        runtime::UniqueFd wake;
        runtime::UniqueFd pipe_write;
        if (c.wake == Wake::eventfd) {
            // An initial count of 1 makes the eventfd readable from the start.
            wake = runtime::UniqueFd(::eventfd(1, EFD_CLOEXEC));
        } else if (c.wake == Wake::hung_up_pipe) {
            // Made after the child was started, so the child holds no copy of the write end;
            // closing it leaves the read end hung up at once.
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            wake = runtime::UniqueFd(ends[0]);
            ::close(ends[1]);
        }
        EXPECT_EQ(waiter.wait({wake.get(), -1}, c.timeout), c.expected);
        if (c.expected == Outcome::ended) {
            // Left for its owner: the status is still there to be reaped.
            EXPECT_TRUE(waiter.ended());
            // waitid with WNOWAIT proves ChildWait saw the end without consuming the exit status.
            EXPECT_TRUE(ended_unreaped(child.pid()));
            ASSERT_TRUE(child.reap(false));
            EXPECT_EQ(child.exit_code(), 3);
        } else {
            EXPECT_FALSE(waiter.ended());
            // The sleep is still running; its exit code shows a signal death reported as 128 plus
            // the signal number.
            child.end_group(0ms);
            EXPECT_EQ(child.exit_code(), 128 + SIGTERM);
        }
    }
}

TEST(ChildWait, SignalReachesTheChildAndEndsTheWait)
{
    runtime::ChildProcess child = start("sleep 30");
    // SIGKILL cannot be caught, so the wait must end and the code be 128 plus SIGKILL.
    EXPECT_TRUE(child.waiter().signal(SIGKILL));
    EXPECT_EQ(child.waiter().wait({}), Outcome::ended);
    ASSERT_TRUE(child.reap(false));
    EXPECT_EQ(child.exit_code(), 128 + SIGKILL);
}

TEST(Pidfd, SignalsOnlyTheProcessItWasOpenedFor)
{
    if (!runtime::Pidfd::supported())
        GTEST_SKIP() << "no pidfds on this system";
    runtime::ChildProcess child = start("sleep 30");
    const pid_t pid = child.pid();
    const runtime::Pidfd pidfd(pid);
    ASSERT_TRUE(pidfd.valid());
    // Signal 0 delivers nothing; it only checks that the process can still be reached.
    EXPECT_TRUE(pidfd.send_signal(0));
    child.end_group(0ms);
    ASSERT_TRUE(child.reaped());
    // Reaped: whatever process takes the id next, this pidfd reaches nothing.
    EXPECT_FALSE(pidfd.send_signal(SIGKILL));
    // Pid 0 names no single process, so no pidfd is opened for it.
    EXPECT_FALSE(runtime::Pidfd(0).valid());
}

}  // namespace
