// zovsmgr: time from --start to RUNNING and from --stop to STOPPED for a
// service whose target is a tree of 19 processes (half of them ignore
// SIGINT, as background commands of a shell do). Baselines in the same run:
// for the stop, the same tree ended the old way, one process at a time,
// deepest first, each asked with SIGINT, given 500 ms, then killed; for the
// start, the tree started directly as a child. Then the processor time of
// the idle service's zovsmgr processes (host and guardian, every thread)
// over a few seconds, against the loop an idle host ran before it waited on
// events, run here for the same time: a thread that woke every 50 ms for
// signals and one that woke every 100 ms for output and read /proc of every
// process each second to reap orphans. Needs root.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/process_tree.h"
#include "smgr/tests/smgr_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The target: this script (the shell of the host's Runner execs it), 6
// subshells each with a background and a foreground sleep: 19 processes.
// (The ":" keeps each subshell from becoming its last command.)
const char* const tree_script =
    "#!/bin/sh\n"
    "for i in 1 2 3 4 5 6; do ( sleep 600 & sleep 600; : ) & done\n"
    "wait\n";
constexpr std::size_t tree_below_host = 19;
constexpr std::size_t tree_below_script = tree_below_host - 1;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The old walk: below pid, deepest first, each process on its own.
void sequential_walk(pid_t pid)
{
    for (const runtime::ProcessTree::Entry& child : runtime::ProcessTree::below(pid)) {
        if (child.parent != pid)
            continue;
        sequential_walk(child.pid);
        if (!runtime::ProcessTree::alive(child))
            continue;
        ::kill(child.pid, SIGINT);
        std::this_thread::sleep_for(500ms);
        if (runtime::ProcessTree::alive(child))
            ::kill(child.pid, SIGKILL);
    }
}

// How long the idle service is watched.
constexpr auto idle_time = 5s;

// Processor time and wake-ups, summed over threads.
struct Cost {
    uint64_t cpu_ns = 0;
    uint64_t wakeups = 0;
};

// What every thread of pid has cost so far: its run time as the scheduler
// counts it (nanoseconds, not clock ticks) and its context switches.
Cost process_cost(pid_t pid)
{
    Cost cost;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream sched(task.path() / "schedstat");
        uint64_t ns = 0;
        if (sched >> ns)
            cost.cpu_ns += ns;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                cost.wakeups += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return cost;
}

uint64_t thread_cpu_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The idle loop of the earlier host for `time`: its processor time and
// wake-ups.
Cost old_idle_loop(std::chrono::milliseconds time)
{
    std::atomic<uint64_t> cpu{0}, wakeups{0};
    const auto until = Clock::now() + time;
    std::thread signals([&] {
        const uint64_t start = thread_cpu_ns();
        while (Clock::now() < until) {
            const timespec tick{0, 50 * 1000 * 1000};
            ::nanosleep(&tick, nullptr);
            ++wakeups;
        }
        cpu += thread_cpu_ns() - start;
    });
    std::thread body([&] {
        const uint64_t start = thread_cpu_ns();
        auto next_reap = Clock::now();
        while (Clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            ++wakeups;
            if (Clock::now() >= next_reap) {
                for (const runtime::ProcessTree::Entry& e : runtime::ProcessTree::snapshot()) {
                    if (e.parent == ::getpid() && e.state == 'Z')
                        ::waitpid(e.pid, nullptr, WNOHANG);
                }
                next_reap = Clock::now() + 1s;
            }
        }
        cpu += thread_cpu_ns() - start;
    });
    signals.join();
    body.join();
    return {cpu.load(), wakeups.load()};
}

// The cost of the idle service's zovsmgr processes over idle_time.
Cost idle_service_cost(pid_t host, pid_t guardian)
{
    const Cost host_before = process_cost(host), guardian_before = process_cost(guardian);
    std::this_thread::sleep_for(idle_time);
    const Cost host_after = process_cost(host), guardian_after = process_cost(guardian);
    return {host_after.cpu_ns - host_before.cpu_ns + guardian_after.cpu_ns - guardian_before.cpu_ns,
            host_after.wakeups - host_before.wakeups + guardian_after.wakeups - guardian_before.wakeups};
}

}  // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "smgr_bench needs root\n");
        return 1;
    }
    smgrtest::ThrowAwayAccount account;
    smgrtest::SmgrInstall env(false);
    ::mkdir(env.folder("zovnet").c_str(), 0755);
    testkit::write_file(env.folder("zovnet") + "/zovnet", tree_script);
    ::chmod((env.folder("zovnet") + "/zovnet").c_str(), 0755);
    if (env.smgr({"--install", "zovnet", "-u", account.name(), "-p", account.password()}).exit_code != 0) {
        std::fprintf(stderr, "install failed\n");
        return 1;
    }
    const int rounds = 5;
    std::vector<double> start_ms, start_tree_ms, stop_ms, direct_ms, walk_ms;
    std::size_t tree_size = 0;
    for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        if (env.smgr({"--start", "zovnet"}).exit_code != 0)
            return 1;
        start_ms.push_back(ms_since(t));
        const pid_t host = env.host_pid("zovnet");
        if (!testkit::wait_until([&] { return runtime::ProcessTree::below(host).size() >= tree_below_host; }, 10s)) {
            std::fprintf(stderr, "the service's tree did not grow to %zu processes\n", tree_below_host);
            return 1;
        }
        start_tree_ms.push_back(ms_since(t));
        tree_size = runtime::ProcessTree::below(host).size();
        t = Clock::now();
        if (env.smgr({"--stop", "zovnet"}).exit_code != 0)
            return 1;
        stop_ms.push_back(ms_since(t));

        // Baseline: the same tree as a direct child, ended the old way.
        t = Clock::now();
        testkit::Child direct({"/bin/sh", "-c", "exec ./zovnet"}, env.folder("zovnet"), {}, "/dev/null");
        if (!testkit::wait_until(
                [&] { return runtime::ProcessTree::below(direct.pid()).size() >= tree_below_script; }, 10s)) {
            std::fprintf(stderr, "the direct tree did not grow to %zu processes\n", tree_below_script);
            return 1;
        }
        direct_ms.push_back(ms_since(t));
        t = Clock::now();
        sequential_walk(direct.pid());
        ::kill(direct.pid(), SIGINT);
        std::this_thread::sleep_for(500ms);
        direct.stop(0ms, SIGKILL);
        walk_ms.push_back(ms_since(t));
    }
    // The idle service, then the old idle loop for as long.
    if (env.smgr({"--start", "zovnet"}).exit_code != 0)
        return 1;
    const pid_t host = env.host_pid("zovnet");
    runtime::ProcessTree::Entry host_entry;
    if (!runtime::ProcessTree::find(host, &host_entry) ||
        !testkit::wait_until([&] { return runtime::ProcessTree::below(host).size() >= tree_below_host; }, 10s))
        return 1;
    const Cost idle = idle_service_cost(host, host_entry.parent);
    const Cost old_idle = old_idle_loop(std::chrono::duration_cast<std::chrono::milliseconds>(idle_time));
    env.smgr({"--stop", "zovnet"});
    env.smgr({"--uninstall", "zovnet"});

    const double stop = median(stop_ms), walk = median(walk_ms);
    const double start_tree = median(start_tree_ms), direct = median(direct_ms);
    std::printf("zovsmgr, target tree of %zu processes, median of %d rounds (machine shared with other builds)\n",
                tree_size, rounds);
    std::printf("start to RUNNING:      %8.1f ms\n", median(start_ms));
    std::printf("start to whole tree:   %8.1f ms   (tree started directly: %.1f ms; direct/service %.2f)\n",
                start_tree, direct, direct / start_tree);
    std::printf("stop to STOPPED:       %8.1f ms   (one process at a time, 500 ms each: %.1f ms; walk/stop %.1fx)\n",
                stop, walk, walk / stop);
    std::printf("goal, stop under 1000 ms: %s\n", stop < 1000 ? "met" : "missed");
    const double seconds = std::chrono::duration<double>(idle_time).count();
    std::printf("idle host and guardian over %.0f s: %8.3f ms CPU, %llu wake-ups   (earlier idle loop: %.3f ms, "
                "%llu wake-ups; host/earlier %.4f)\n",
                seconds, idle.cpu_ns / 1e6, static_cast<unsigned long long>(idle.wakeups), old_idle.cpu_ns / 1e6,
                static_cast<unsigned long long>(old_idle.wakeups),
                old_idle.cpu_ns ? static_cast<double>(idle.cpu_ns) / static_cast<double>(old_idle.cpu_ns) : 0.0);
    return 0;
}
