// Log throughput: lines per second through Logger from 1 and 8 threads into
// a file, against a plain single-threaded buffered fwrite of lines of the
// same shape into a file in the same folder.
//
// usage: logger_bench [folder] [lines]   (folder defaults to the current one)
//
// A caller that logs faster than the writer drains finds all 32 slots taken
// while the writer sleeps its 10 ms idle wait, so one steady caller gets
// about 32 lines per 10 ms; the default line count keeps the run short.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
    Logger log;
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

}  // namespace

int main(int argc, char** argv)
{
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
    const int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
    const fs::path folder = base / fs::unique_path("logger-bench-%%%%%%");
    fs::create_directories(folder);

    // One short warm-up pass of each, then the measured ones.
    fwrite_run(folder, 3200);
    logger_run(folder, 3200, 1);

    const double plain = fwrite_run(folder, lines);
    const double one = logger_run(folder, lines, 1);
    const double eight = logger_run(folder, lines, 8);
    fs::remove_all(folder);

    auto rate = [lines](double s) { return lines / s; };
    std::printf("lines: %d, folder: %s\n", lines, base.c_str());
    std::printf("baseline fwrite, 1 thread : %12.0f lines/s\n", rate(plain));
    std::printf("Logger, 1 thread          : %12.0f lines/s  (%.4f x baseline)\n", rate(one),
                rate(one) / rate(plain));
    std::printf("Logger, 8 threads         : %12.0f lines/s  (%.4f x baseline)\n", rate(eight),
                rate(eight) / rate(plain));
    return 0;
}
