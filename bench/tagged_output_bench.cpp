// CPU of reading a detachable task's output tick by tick, as the Pusher does:
// a tool writes progress blocks, 1,000 of them between two ticks, and each
// tick reads what is there and takes the live view of the blocks.
//
//   tagged_output_bench
//
// Compared in the same run: tasks of 1,000 and 100,000 blocks, read piece by
// piece (TaskOutput::add, only the new bytes) and, as the baseline, re-read
// whole at every tick (TaskOutput::parse of all the output so far). The goal
// is a cost that grows with the output: 100 times the blocks, about 100
// times the reading.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/tagged_output.h"

namespace {

constexpr int blocks_per_tick = 1000;

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string block(int i)
{
    return "---GUI_TAG_START_PROGRESS---\ncopying file " + std::to_string(i) +
           " of the datafiles, 42% done\n---GUI_TAG_END_PROGRESS---\n";
}

struct Cost {
    double read = 0;   // reading the output
    double view = 0;   // the live view of the blocks taken after it
};

// One task of `blocks` blocks, tick by tick; whole: re-read everything.
Cost run(int blocks, bool whole)
{
    runtime::TaskOutput output(runtime::GuiTagSet::default_tags_text());
    std::string all;
    Cost cost;
    std::size_t seen = 0;
    for (int written = 0; written < blocks;) {
        std::string tick;
        for (int i = 0; i < blocks_per_tick && written < blocks; ++i, ++written)
            tick += block(written);
        all += tick;
        double start = cpu_seconds();
        if (whole)
            output.parse(all);
        else
            output.add(tick);
        double mid = cpu_seconds();
        seen = output.blocks().get_child("progress").size();
        cost.read += mid - start;
        cost.view += cpu_seconds() - mid;
    }
    if (seen != static_cast<std::size_t>(blocks))
        std::fprintf(stderr, "wrong block count %zu\n", seen);
    return cost;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main()
{
    constexpr int runs = 3;
    std::printf("Progress blocks read tick by tick (%d blocks a tick), CPU of 100,000 blocks against "
                "1,000 in the same run, min / median / max of %d runs:\n",
                blocks_per_tick, runs);
    for (bool whole : {false, true}) {
        std::vector<double> read, total, small_s, large_s;
        for (int i = 0; i < runs; ++i) {
            const Cost small = run(1000, whole);
            const Cost large = run(100000, whole);
            read.push_back(large.read / small.read);
            total.push_back((large.read + large.view) / (small.read + small.view));
            small_s.push_back(small.read + small.view);
            large_s.push_back(large.read + large.view);
        }
        const Spread r = spread(read), t = spread(total), a = spread(small_s), b = spread(large_s);
        std::printf("  %s\n    1,000 blocks %.4f / %.4f / %.4f s, 100,000 blocks %.3f / %.3f / %.3f s\n"
                    "    ratio, reading only: %.0fx / %.0fx / %.0fx; reading + live view: %.0fx / %.0fx / %.0fx\n",
                    whole ? "baseline, whole output re-read every tick:" : "new bytes only:", a.min, a.median,
                    a.max, b.min, b.median, b.max, r.min, r.median, r.max, t.min, t.median, t.max);
    }
    std::printf("The live view (the block list a push carries) is copied every tick, so it grows with\n"
                "the blocks so far whichever way the output is read.\n");
    return 0;
}
