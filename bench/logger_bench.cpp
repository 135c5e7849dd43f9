// Log throughput: lines per second through Logger from 1 and 8 threads into
// a file, against a plain single-threaded buffered fwrite of lines of the
// same shape into a file in the same folder, in three rounds (min / median /
// max). Then the processor time an idle Logger costs (its writer waking from
// its 10 ms idle waits), read from /proc/self/stat over a quiet period.
//
// usage: logger_bench [folder] [lines] [idle seconds]
//        (folder defaults to the current one, 1000000 lines, 10 s)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/logger.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string text_of(int i)
{
    return "bench line " + std::to_string(i) + " request from 127.0.0.1 took 12 ms, status 200";
}

// Seconds until every line is in the file (stop drains the queue).
double logger_run(const fs::path& folder, int lines, int threads)
{
    const std::string name = "bench" + std::to_string(threads) + ".log";
    runtime::Logger log;
    if (log.init(name, folder.string(), uint64_t(1) << 40, 9, 4) != 0) {
        std::fprintf(stderr, "cannot open the log in %s\n", folder.c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log, t, threads, lines] {
            for (int i = t; i < lines; i += threads)
                log.debug(text_of(i));
        });
    }
    for (auto& w : workers)
        w.join();
    log.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(folder / name);
    return seconds;
}

// The same lines built the same way with a fixed stamp, written with fwrite.
double fwrite_run(const fs::path& folder, int lines)
{
    const fs::path path = folder / "plain.log";
    const auto start = Clock::now();
    FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    for (int i = 0; i < lines; ++i) {
        std::string line = "20170127T090503.004215";
        line += " [debug] ";
        line += text_of(i);
        line += "\r\n";
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(path);
    return seconds;
}

// Processor time of this process so far (user + system), in seconds.
double cpu_seconds()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th fields of the line.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one core an initialised Logger with nothing to log takes.
double idle_share(const fs::path& folder, int seconds)
{
    runtime::Logger log;
    if (log.init("idle.log", folder.string(), uint64_t(1) << 40, 9, 4) != 0)
        std::exit(1);
    log.debug("one line, then silence");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds() - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    log.stop();
    return used / wall;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    const int lines = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const fs::path folder = base / fs::unique_path("logger-bench-%%%%%%");
    fs::create_directories(folder);

    // One short warm-up pass of each, then the measured ones.
    fwrite_run(folder, 3200);
    logger_run(folder, 3200, 1);

    const int rounds = 3;
    std::vector<double> plain, one, eight, one_ratio, eight_ratio;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(lines / fwrite_run(folder, lines));
        one.push_back(lines / logger_run(folder, lines, 1));
        eight.push_back(lines / logger_run(folder, lines, 8));
        one_ratio.push_back(one.back() / plain.back());
        eight_ratio.push_back(eight.back() / plain.back());
    }
    const double idle = idle_share(folder, idle_seconds);
    fs::remove_all(folder);

    auto show = [](const char* what, const std::vector<double>& rates, const std::vector<double>* ratios) {
        const Spread s = spread(rates);
        std::printf("%-26s: %10.0f / %10.0f / %10.0f lines/s", what, s.min, s.median, s.max);
        if (ratios) {
            const Spread q = spread(*ratios);
            std::printf("   (%.3f / %.3f / %.3f x baseline)", q.min, q.median, q.max);
        }
        std::printf("\n");
    };
    std::printf("lines: %d per run, %d rounds, folder: %s (min / median / max)\n", lines, rounds, base.c_str());
    show("baseline fwrite, 1 thread", plain, nullptr);
    show("Logger, 1 thread", one, &one_ratio);
    show("Logger, 8 threads", eight, &eight_ratio);
    std::printf("idle Logger over %d s: %.3f %% of one core\n", idle_seconds, idle * 100);
    return 0;
}
