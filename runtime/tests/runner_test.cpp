// Runner, with the Linux decisions of runtime/runner.h.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <climits>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/child_process.h"
#include "runtime/messages.h"
#include "runtime/runner.h"
#include "runtime/unique_fd.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Waits for finished (at most limit); true when it was seen.
bool wait_finished(runtime::Runner& r, std::chrono::milliseconds limit = 30000ms)
{
    auto end = clock_type::now() + limit;
    while (r.finished.load(std::memory_order_acquire) == 0) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What starting r wrote to standard error, and whether r finished in time.
struct CapturedStart {
    bool done;
    std::string err;
};

CapturedStart start_capturing_stderr(runtime::Runner& r)
{
    testing::internal::CaptureStderr();
    r.start();
    const bool done = wait_finished(r);
    return {done, testing::internal::GetCapturedStderr()};
}

// Ends whatever the child left behind (its process group), so that a failed
// test leaves no stray processes.
void kill_group(const runtime::Runner& r)
{
    if (r.child_pid() > 0)
        ::kill(-r.child_pid(), SIGKILL);
}

std::string cwd()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

std::string real(const std::string& p)
{
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

// ---- the table of child behaviours ----

struct Case {
    const char* name;
    std::string command;
    uint64_t chunk_size;
    std::string output;       // expected Runner::output
    int exit_code;
    uint64_t queued_chunks;   // full chunks left in the queue (has_data, fill excluded)
    bool fill_left;           // whether `current` still holds bytes
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"no output", "true", 16, "", 0, 0, false},
        {"exactly chunk_size bytes", "printf 12345678", 8, "12345678", 0, 1, false},
        {"one byte over chunk_size", "printf 123456789", 8, "123456789", 0, 1, true},
        {"two full chunks", "printf 1234567812345678", 8, "1234567812345678", 0, 2, false},
        {"chunk_size 1", "printf abc", 1, "abc", 0, 3, false},
        {"stderr between stdout lines", "echo a; echo b >&2; echo c", 64, "a\nb\nc\n", 0, 0, true},
        {"exit code 7", "echo x; exit 7", 64, "x\n", 7, 0, true},
        {"killed by SIGKILL", "kill -KILL $$", 64, "", 128 + SIGKILL, 0, false},
        {"killed by SIGTERM", "echo before; kill -TERM $$; echo after", 64, "before\n", 128 + SIGTERM, 0, true},
        {"command not found", "exec /nonexistent/zov-no-such-tool", 4096,
         "sh: 1: exec: /nonexistent/zov-no-such-tool: not found\n", 127, 0, true},
        {"stdin is /dev/null", "cat; echo end", 64, "end\n", 0, 0, true},
        {"closes its output early, ends later", "echo a; exec >&- 2>&-; sleep 0.2; exit 3", 64, "a\n", 3, 0, true},
        {"binary and zero bytes", "printf 'a\\000b\\377\\n'", 64, std::string("a\0b\xff\n", 5), 0, 0, true},
    };
    return all;
}

class RunnerCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RunnerCases, Run)
{
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    runtime::Runner r(c.command, c.chunk_size);
    r.start();
    ASSERT_TRUE(wait_finished(r)) << c.command;
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_EQ(c.output, r.output());
    EXPECT_EQ(c.output, r.output()) << "output() removes nothing";
    EXPECT_EQ(c.output.size(), r.bytes_read());
    EXPECT_EQ(c.queued_chunks + (c.fill_left ? 1 : 0), r.has_data());

    // pop hands out the same bytes, oldest first, then only empty chunks.
    std::string popped;
    for (uint64_t i = 0; i < c.queued_chunks; ++i) {
        runtime::OutputChunk ch = r.pop();
        EXPECT_EQ(c.chunk_size, ch.length) << "queued chunks are full";
        popped += ch.str();
    }
    if (c.fill_left) {
        runtime::OutputChunk ch = r.pop();
        EXPECT_GT(ch.length, 0u);
        EXPECT_LT(ch.length, c.chunk_size);
        popped += ch.str();
    }
    EXPECT_EQ(c.output, popped);
    EXPECT_EQ(0u, r.has_data());
    EXPECT_EQ(0u, r.pop().length);
    EXPECT_EQ(0u, r.has_data());
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerCases, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return testkit::case_name(info.param, cases()[info.param].name);
                         });

// ---- behaviours that need more than the table ----

TEST(Runner, ChunkSizeZeroIsRefused)
{
    EXPECT_THROW(runtime::Runner("true", 0), std::invalid_argument);
}

// True while this process has a child, running or ended and not yet reaped.
bool has_child_process()
{
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Runner, NothingStartsBeforeStart)
{
    testkit::TempDir dir;
    const std::string mark = dir / "ran";
    const std::string command = "echo x >> '" + mark + "'";
    ASSERT_FALSE(has_child_process());
    {
        runtime::Runner r(command, 64);
        EXPECT_EQ(0, r.finished.load());
        EXPECT_EQ(0, r.child_pid());
        EXPECT_FALSE(has_child_process());
        EXPECT_EQ(0u, r.has_data());
        EXPECT_EQ(0u, r.pop().length);
        EXPECT_EQ("", r.output());
    }   // destroyed without start: it joins any thread it had started
    EXPECT_FALSE(has_child_process());
    struct stat st {};
    EXPECT_NE(0, ::stat(mark.c_str(), &st));
    // Started, the same command runs once.
    runtime::Runner r(command, 64);
    r.start();
    ASSERT_TRUE(wait_finished(r));
    EXPECT_EQ("x\n", testkit::read_file(mark));
}

TEST(Runner, StartTwiceIsRefused)
{
    runtime::Runner r("true", 64);
    r.start();
    EXPECT_THROW(r.start(), std::logic_error);
    ASSERT_TRUE(wait_finished(r));
}

TEST(Runner, ExitCodeOnlyOnceFinished)
{
    // The child ends only once the test has looked: it waits for a line on
    // a pipe that the test holds open.
    testkit::TempDir dir;
    const std::string gate = dir / "gate";
    ASSERT_EQ(0, ::mkfifo(gate.c_str(), 0600));
    runtime::Runner r("read line < '" + gate + "'; exit 7", 64);
    r.start();
    // Opens only once the child has the pipe open for reading.
    runtime::UniqueFd writer;
    ASSERT_TRUE(testkit::wait_until(
        [&] { return (writer = runtime::UniqueFd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK))).valid(); }, 30s));
    EXPECT_EQ(0, r.finished.load()) << "the child still runs";
    EXPECT_EQ(1, ::write(writer.get(), "\n", 1));
    writer.reset();
    ASSERT_TRUE(wait_finished(r));
    EXPECT_EQ(7, r.exit_code);
}

TEST(Runner, WaiterIsWokenAtTheEndAndTheListenerAtEachRead)
{
    // Two writes apart in time: the listener hears of each, seeing the bytes
    // already stored; the waiter wakes with the exit code in place.
    runtime::Runner r("printf a; sleep 0.2; printf bc; exit 3", 64);
    std::vector<uint64_t> seen;   // written on the Runner's thread only
    r.on_output = [&] { seen.push_back(r.bytes_read()); };
    r.start();
    r.wait_finished();
    EXPECT_EQ(1, r.finished.load());
    EXPECT_EQ(3, r.exit_code);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(1u, seen.front());
    EXPECT_EQ(3u, seen.back());
    r.join();
    r.wait_finished();   // returns at once once finished
    EXPECT_EQ("abc", r.output());
}

TEST(Runner, OutputArrivesWhileChildRuns)
{
    // The child writes a line, then waits until the test lets it go on.
    testkit::TempDir dir;
    const std::string go = dir / "go";
    runtime::Runner r("echo a; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo b", 64);
    r.start();
    auto end = clock_type::now() + 10s;
    while (r.output() != "a\n" && clock_type::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ("a\n", r.output()) << "output reaches the buffer before the child ends";
    EXPECT_EQ(0, r.finished.load());
    EXPECT_EQ("a\n", r.output()) << "same text twice without new output";
    EXPECT_EQ(2u, r.bytes_read());
    EXPECT_EQ(1u, r.has_data());
    testkit::write_file(go, "");
    ASSERT_TRUE(wait_finished(r));
    EXPECT_EQ("a\nb\n", r.output());
}

TEST(Runner, PopWhileRunningKeepsOrder)
{
    // The zovnet/zovsmgr loop: pop while the child runs or data waits.
    runtime::Runner r("seq 1 20000; echo err >&2; seq 20001 40000", 100);
    r.start();
    std::string got;
    uint64_t empties = 0;
    while (r.finished.load(std::memory_order_acquire) == 0 || r.has_data() != 0) {
        runtime::OutputChunk c = r.pop();
        ASSERT_LE(c.length, 100u);
        if (c.length == 0) {
            ++empties;
            std::this_thread::sleep_for(1ms);
        }
        got += c.str();
    }
    std::string expected;
    for (int i = 1; i <= 40000; ++i) {
        expected += std::to_string(i) + "\n";
        if (i == 20000)
            expected += "err\n";
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(expected.size(), r.bytes_read());
    EXPECT_EQ(0, r.exit_code);
    (void)empties;
}

TEST(Runner, BackgroundGrandchildDoesNotKeepRunnerReading)
{
    // The grandchild holds the pipe for 3 s; the Runner ends with the child.
    runtime::Runner r("echo a; (sleep 3; echo late) & echo b", 64);
    auto t0 = clock_type::now();
    r.start();
    ASSERT_TRUE(wait_finished(r, 10000ms));
    EXPECT_LT(clock_type::now() - t0, 2s);
    EXPECT_EQ("a\nb\n", r.output());
    EXPECT_EQ(0, r.exit_code);
    kill_group(r);
}

TEST(Runner, BusyGrandchildCannotKeepRunnerForever)
{
    // A grandchild that writes without pause, faster than the reader takes
    // the bytes (chunk_size 1: one byte per read), keeps every read busy. The
    // Runner still ends soon after the child, reading only what the pipe held
    // when the child ended. The grandchild then dies of SIGPIPE.
    runtime::Runner r("yes & sleep 0.3; echo end", 1);
    auto t0 = clock_type::now();
    r.start();
    std::string out;
    while (r.finished.load(std::memory_order_acquire) == 0 && clock_type::now() - t0 < 10s)
        out += r.pop().str();
    kill_group(r);
    ASSERT_EQ(r.finished.load(), 1);
    EXPECT_LT(clock_type::now() - t0, 5s);
    EXPECT_EQ(0, r.exit_code);
    while (r.has_data() != 0)
        out += r.pop().str();
    EXPECT_NE(std::string::npos, out.find("end\n")) << "the child's own output is all there";
}

// True when no process of the group is left (bounded wait).
bool group_gone(pid_t group, std::chrono::milliseconds limit)
{
    return testkit::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, limit);
}

// A consumer that takes nothing holds the child back: at most max_chunks
// full chunks and the current one are read, then the child blocks on its
// pipe. A Runner that goes while its child runs ends the child's group,
// members that ignore SIGTERM included.
TEST(Runner, BoundedOutputAndAnAbandonedChildEnded)
{
    const uint64_t chunk = 4096;
    auto r = std::make_unique<runtime::Runner>("trap '' TERM; sleep 600 & yes", chunk);
    r->start();
    const uint64_t held = (r->max_chunks + 1) * chunk;
    ASSERT_TRUE(testkit::wait_until([&] { return r->bytes_read() >= r->max_chunks * chunk; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(r->bytes_read(), held);
    EXPECT_EQ(r->finished.load(), 0);
    // A pop makes room for exactly what it took.
    EXPECT_EQ(r->pop().length, chunk);
    ASSERT_TRUE(testkit::wait_until([&] { return r->bytes_read() >= held; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(r->bytes_read(), held + chunk);

    const pid_t group = r->child_pid();
    ASSERT_GT(group, 0);
    const auto t0 = clock_type::now();
    r.reset();
    EXPECT_LT(clock_type::now() - t0, runtime::ChildProcess::default_grace + 10s);
    EXPECT_TRUE(group_gone(group, 10s));
}

// An abandoned Runner ends its child whatever the child did with its output:
// one that closed it or sent it elsewhere no longer wakes the Runner through
// the pipe, and must still be ended as soon as its Runner goes (not when it
// ends by itself, 30 s later).
TEST(Runner, AbandonedChildIsEndedWhateverItDidWithItsOutput)
{
    testkit::TempDir dir;
    const std::string mark = dir / "mark";
    const std::string log = dir / "job.log";
    const struct {
        const char* what;
        std::string redirect;
    } cases[] = {
        {"keeps its output", ""},
        {"sent its output to a file", "exec >" + testkit::sh_quote(log) + " 2>&1; "},
        {"closed its output", "exec >&- 2>&-; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(mark.c_str());
        auto r = std::make_unique<runtime::Runner>(c.redirect + "touch " + testkit::sh_quote(mark) + "; sleep 30", 64);
        r->start();
        ASSERT_TRUE(testkit::wait_until([&] { return ::access(mark.c_str(), F_OK) == 0; }, 20s));
        const pid_t group = r->child_pid();
        ASSERT_GT(group, 0);
        // Destroyed on a thread of its own, so that a Runner that does not
        // notice its abandonment fails the test instead of holding it.
        std::promise<void> destroyed;
        std::future<void> done = destroyed.get_future();
        std::thread destroyer([&] {
            r.reset();
            destroyed.set_value();
        });
        const bool in_time = done.wait_for(20s) == std::future_status::ready;
        if (!in_time)
            ::kill(-group, SIGKILL);
        destroyer.join();
        EXPECT_TRUE(in_time) << "the Runner waited for its child instead of ending it";
        EXPECT_TRUE(group_gone(group, 10s));
    }
}

// One consumer waits on ready_fd: it is woken for output and for the
// Runner's end, with no wake-ups in between. The child ends well after its
// last line, so nothing but the end can wake the consumer then.
TEST(Runner, ReadyDescriptorWakesForOutputAndForTheEnd)
{
    runtime::Runner r("echo first; sleep 0.3; echo last; sleep 0.3; exit 4", 64);
    r.start();
    std::string got;
    int wakes_without_news = 0;
    bool woken = false;
    for (;;) {
        r.clear_ready();
        const bool finished = r.finished.load(std::memory_order_acquire) != 0;
        const std::size_t before = got.size();
        while (r.has_data() != 0)
            got += r.pop().str();
        // A wake may find its bytes taken already after the wake before it
        // (a read is signalled just after its bytes are stored): at most
        // once per read.
        if (woken && !finished && got.size() == before)
            ++wakes_without_news;
        if (finished)
            break;
        pollfd ready{r.ready_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "no wake-up after \"" << got << "\"";
        woken = true;
    }
    EXPECT_EQ(got, "first\nlast\n");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_LE(wakes_without_news, 2);
}

// A child owner that goes ends a child that still runs, unless it was
// released on purpose.
TEST(ChildProcess, EndsItsRunningChildUnlessReleased)
{
    runtime::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t ended = 0;
    {
        runtime::ChildProcess child("sleep 600 & sleep 600", {"", {}, null.get()});
        ended = child.pid();
        ASSERT_GT(ended, 0);
    }
    EXPECT_TRUE(group_gone(ended, 10s));

    pid_t kept = 0;
    {
        runtime::ChildProcess child("exec sleep 600", {"", {}, null.get()});
        kept = child.release();
    }
    EXPECT_EQ(::kill(kept, 0), 0) << "a released child runs on";
    ::kill(-kept, SIGKILL);
    ::waitpid(kept, nullptr, 0);

    // One that has ended by itself is reaped with its status.
    runtime::ChildProcess done("exit 5", {"", {}, null.get()});
    EXPECT_TRUE(done.reap(true));
    EXPECT_EQ(done.exit_code(), 5);
}

TEST(Runner, MissingWorkDir)
{
    std::string before = cwd();
    runtime::Runner r("echo should-not-run", 64);
    r.work_dir = "/nonexistent/zov-runner-test";
    const auto [done, err] = start_capturing_stderr(r);
    ASSERT_TRUE(done);
    EXPECT_EQ(0, err.find(runtime::msg::bad_exec)) << err;
    EXPECT_NE(std::string::npos, err.find("No such file or directory")) << err;
    EXPECT_EQ('\n', err.back());
    EXPECT_EQ(1, r.exit_code);
    // The same reason for the caller to pass on.
    EXPECT_EQ(r.error, "work folder \"/nonexistent/zov-runner-test\": No such file or directory");
    EXPECT_EQ(0, r.child_pid()) << "no child";
    EXPECT_EQ("", r.output());
    EXPECT_EQ(before, cwd());
}

TEST(Runner, WorkDirThatIsAFile)
{
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "x");
    runtime::Runner r("echo should-not-run", 64);
    r.work_dir = dir / "file";
    const auto [done, err] = start_capturing_stderr(r);
    ASSERT_TRUE(done);
    EXPECT_EQ(0, err.find(runtime::msg::bad_exec)) << err;
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(r.error, "work folder \"" + (dir / "file") + "\": Not a directory");
    EXPECT_EQ("", r.output());
}

TEST(Runner, WorkDirUsedCallerCwdKept)
{
    testkit::TempDir dir;
    std::string before = cwd();
    runtime::Runner r("pwd; echo hi > here.txt", 256);
    r.work_dir = dir.path();
    r.start();
    ASSERT_TRUE(wait_finished(r));
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(real(dir.path()) + "\n", r.output());
    EXPECT_EQ("hi\n", testkit::read_file(dir / "here.txt"));
    EXPECT_EQ(before, cwd());
}

TEST(Runner, EmptyWorkDirInheritsCwd)
{
    runtime::Runner r("pwd", 256);
    r.start();
    ASSERT_TRUE(wait_finished(r));
    EXPECT_EQ(real(cwd()) + "\n", r.output());
}

TEST(Runner, InheritedDescriptorsDoNotLeak)
{
    testkit::TempDir dir;
    std::string marker = dir / "leak-marker";
    testkit::write_file(marker, "x");
    // Opened without O_CLOEXEC on purpose, like a careless thread would.
    runtime::UniqueFd fd(::open(marker.c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 3);
    runtime::UniqueFd high(::dup2(fd.get(), 200));
    ASSERT_EQ(200, high.get());
    // ls, a child of the shell, lists the shell's descriptors and where
    // they lead ("N -> TARGET"); the shell holds nothing else meanwhile.
    runtime::Runner r("ls -l /proc/$$/fd", 8192);
    r.start();
    bool done = wait_finished(r);
    fd.reset();
    high.reset();
    ASSERT_TRUE(done);
    std::string out = r.output();
    EXPECT_EQ(0, r.exit_code) << out;
    EXPECT_EQ(std::string::npos, out.find(marker)) << out;
    std::set<std::string> fds;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        std::size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
            std::size_t sp = line.rfind(' ', arrow - 1);
            fds.insert(line.substr(sp + 1, arrow - sp - 1) + " " + line.substr(arrow + 4, 4));
        }
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    EXPECT_EQ((std::set<std::string>{"0 /dev", "1 pipe", "2 pipe"}), fds) << out;
}

TEST(Runner, SignalsResetInChild)
{
    // The caller ignores SIGPIPE and its thread blocks SIGUSR1; the child
    // gets neither.
    struct sigaction old_pipe;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    runtime::Runner r("exec grep -E '^(SigIgn|SigBlk):' /proc/self/status", 4096);
    r.start();   // the Runner thread inherits this thread's mask
    bool done = wait_finished(r);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(done);
    std::string out = r.output();
    ASSERT_EQ(0u, out.find("SigBlk:\t0000000000000000\nSigIgn:\t")) << out;
    unsigned long long ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
    // glibc's posix_spawn leaves its two internal signals (32 and 33, below
    // SIGRTMIN of the new program) ignored; every other signal is default.
    EXPECT_EQ(0ull, ignored & ~0x180000000ull) << out;
    EXPECT_EQ(0ull, ignored & (1ull << (SIGPIPE - 1)));
}

TEST(Runner, ChildHasOwnProcessGroup)
{
    runtime::Runner r("cut -d' ' -f5 /proc/$$/stat; echo $$", 256);
    r.start();
    ASSERT_TRUE(wait_finished(r));
    std::string pid = std::to_string(r.child_pid());
    EXPECT_EQ(pid + "\n" + pid + "\n", r.output());
    EXPECT_NE(::getpgrp(), r.child_pid());
}

TEST(Runner, DestroyAfterFinishedWithOutputLeft)
{
    auto r = std::make_unique<runtime::Runner>("seq 1 1000", 64);
    r->start();
    ASSERT_TRUE(wait_finished(*r));
    EXPECT_GT(r->has_data(), 1u);
    r.reset();   // frees every chunk; the thread has ended
}

TEST(Runner, TwoHundredMiB)
{
    const uint64_t size = 200ull << 20;
    runtime::Runner r("head -c " + std::to_string(size) + " /dev/zero; echo tail", 65536);
    r.start();
    uint64_t count = 0, chunks = 0;
    bool all_zero = true;
    while (r.finished.load(std::memory_order_acquire) == 0 || r.has_data() != 0) {
        runtime::OutputChunk c = r.pop();
        if (c.length == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_LE(c.length, 65536u);
        std::string_view v = c.view();
        if (count + c.length <= size) {
            all_zero = all_zero && v.find_first_not_of('\0') == std::string_view::npos;
        }
        count += c.length;
        ++chunks;
    }
    EXPECT_EQ(size + 5, count);
    EXPECT_EQ(size + 5, r.bytes_read());
    EXPECT_TRUE(all_zero);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_GE(chunks, size / 65536);
}

TEST(Runner, ManyRunnersAtOnce)
{
    // Each child must see only its own pipe, whatever the other threads do.
    std::vector<std::unique_ptr<runtime::Runner>> rs;
    for (int i = 0; i < 16; ++i) {
        rs.push_back(std::make_unique<runtime::Runner>("echo " + std::to_string(i) + "; sleep 0.1; exit " + std::to_string(i), 64));
        rs.back()->start();
    }
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(wait_finished(*rs[i]));
        EXPECT_EQ(std::to_string(i) + "\n", rs[i]->output());
        EXPECT_EQ(i, rs[i]->exit_code);
    }
}

}  // namespace
