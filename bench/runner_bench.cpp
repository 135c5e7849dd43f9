// Output capture throughput of Runner against a plain pipe read
// (popen + fread) of the same child, `sh -c 'cat BIGFILE'`.
//
// Usage: runner_bench [MiB [ROUNDS]]   (default 1024: a 1 GiB file in /tmp,
// removed at the end; 9 rounds). Each round runs the plain pipe and every
// Runner variant once, one after the other, so a busy machine slows them
// alike. Prints the median times and the ratio plain time / Runner time
// (1.0 = as fast as the plain pipe; goal >= 0.8): the median of the per-round
// ratios, which is the figure to read on a shared machine, and the ratio of
// the median times.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/runner.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Plain pipe: popen, fread in 1 MiB blocks, count.
double plain(const std::string& command, uint64_t expected)
{
    std::vector<char> buf(1 << 20);
    auto t0 = clock_type::now();
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        std::perror("popen");
        std::exit(1);
    }
    uint64_t count = 0;
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), p);
        if (n == 0)
            break;
        count += n;
    }
    int st = ::pclose(p);
    double s = seconds_since(t0);
    if (count != expected || st != 0) {
        std::fprintf(stderr, "plain: %llu bytes, status %d\n", static_cast<unsigned long long>(count), st);
        std::exit(1);
    }
    return s;
}

// Runner: start, pop while the child runs or data waits (the zovnet and
// zovsmgr loop), sleeping `idle` when a pop is empty; count.
double runner(const std::string& command, uint64_t chunk_size, std::chrono::microseconds idle, uint64_t expected)
{
    auto t0 = clock_type::now();
    runtime::Runner r(command, chunk_size);
    r.start();
    uint64_t count = 0;
    while (r.finished.load(std::memory_order_acquire) == 0 || r.has_data() != 0) {
        runtime::OutputChunk c = r.pop();
        if (c.length == 0) {
            std::this_thread::sleep_for(idle);
            continue;
        }
        count += c.length;
    }
    double s = seconds_since(t0);
    if (count != expected || r.exit_code != 0) {
        std::fprintf(stderr, "runner: %llu bytes, exit %d\n", static_cast<unsigned long long>(count), r.exit_code);
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    char path[] = "/tmp/zov-runner-bench-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    {
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + (i * 7 + i / 64) % 26);
        for (uint64_t i = 0; i < mib; ++i) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                std::perror("write");
                ::unlink(path);
                return 1;
            }
        }
        ::close(fd);
    }
    const std::string command = std::string("cat ") + path;
    const std::string sh_command = "sh -c '" + command + "'";

    struct Variant {
        const char* name;
        uint64_t chunk;
        std::chrono::microseconds idle;
    };
    const Variant variants[] = {
        {"Runner chunk 64 KiB (zovagent, zovsmgr), idle 1 ms", 65536, std::chrono::microseconds(1000)},
        {"Runner chunk 1 MiB (zovnet), idle 10 ms", 1 << 20, std::chrono::microseconds(10000)},
    };

    plain(sh_command, size);   // warm the page cache
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    std::vector<double> plain_s;
    std::vector<std::vector<double>> runner_s(std::size(variants));
    for (int i = 0; i < rounds; ++i) {
        plain_s.push_back(plain(sh_command, size));
        for (std::size_t v = 0; v < std::size(variants); ++v)
            runner_s[v].push_back(runner(command, variants[v].chunk, variants[v].idle, size));
    }
    ::unlink(path);

    const double mb = static_cast<double>(size) / (1 << 20);
    const double p = median(plain_s);
    std::printf("output size: %llu MiB, median of %d rounds\n", static_cast<unsigned long long>(mib), rounds);
    std::printf("plain pipe (popen + fread 1 MiB): %.3f s, %.0f MiB/s\n", p, mb / p);
    for (std::size_t v = 0; v < std::size(variants); ++v) {
        const double t = median(runner_s[v]);
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i)
            ratios.push_back(plain_s[i] / runner_s[v][i]);
        std::printf("%s: %.3f s, %.0f MiB/s, ratio %.2f (median of per-round ratios; of medians %.2f)\n",
                    variants[v].name, t, mb / t, median(ratios), p / t);
    }
    return 0;
}
