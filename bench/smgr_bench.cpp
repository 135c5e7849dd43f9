// zovsmgr: time from --start to RUNNING and from --stop to STOPPED for a
// service whose target is a tree of 20 processes (half of them ignore
// SIGINT, as background commands of a shell do). Baselines in the same run:
// for the stop, the same tree ended the old way, one process at a time,
// deepest first, each asked with SIGINT, given 500 ms, then killed; for the
// start, the tree started directly as a child. Needs root.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/process_tree.h"
#include "smgr/tests/smgr_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The target: the shell of the host's Runner, this script, 6 subshells
// each with a background and a foreground sleep: 20 processes. (The ":"
// keeps each subshell from becoming its last command.)
const char* const tree_script =
    "#!/bin/sh\n"
    "for i in 1 2 3 4 5 6; do ( sleep 600 & sleep 600; : ) & done\n"
    "wait\n";
constexpr std::size_t tree_below_host = 20;
constexpr std::size_t tree_below_script = tree_below_host - 2;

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
    return 0;
}
