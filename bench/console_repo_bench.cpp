// console::Repo benchmark: logins per second and task-store updates per
// second, on one thread and on 8, next to baselines measured in the same run:
// the raw cost of one PBKDF2 hash (what a login must pay) and a bare
// SQLiteCpp insert loop on the same file system (what a stored push must pay).
//
//   console_repo_bench [seconds per run, default 0.5] [rounds, default 3]
// Each figure is the median of its runs, the runs of all figures interleaved
// round by round, so that a slow spell of the disk or of a shared CPU does
// not fall on one figure only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/property_tree/ptree.hpp>

#include "console/password_hash.h"
#include "console/repo.h"
#include "console/tests/repo_requests.h"
#include "tests/testkit/temp_dir.h"

using boost::property_tree::ptree;
using repotest::req;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_per_run = 0.5;

// Runs op(thread, i) on `threads` threads until the time is up; returns
// operations per second over all threads. op returns false on a failure.
double rate(int threads, const std::function<bool(int, long)>& op)
{
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds_per_run);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            long i = 0;
            while (Clock::now() < end) {
                if (!op(t, i++))
                    ++failed;
                ++done;
            }
        });
    for (auto& th : pool)
        th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed)
        std::printf("  !! %ld of %ld operations failed\n", failed.load(), done.load());
    return done / elapsed;
}

// A push of one task record whose progress is the number given.
ptree push(const std::string& agent_id, const std::string& task_id, const std::string& finished, long progress)
{
    return repotest::push(agent_id, {{task_id, repotest::record(task_id, "2024-01-01 00:00:00", finished,
                                                                std::to_string(progress))}});
}

void line(const char* what, double per_second, const char* unit = "/s")
{
    std::printf("  %-58s %12.1f %s\n", what, per_second, unit);
}

// Median of the runs of one measurement.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        seconds_per_run = std::atof(argv[1]);
    const int kRounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const testkit::TempDir folder;   // removed with the files at the end
    const std::string dir = folder.path();
    const int kThreads = 8;
    std::printf("console::Repo bench: %.2f s per run, median of %d interleaved rounds, %u hardware threads, "
                "PBKDF2 %u iterations\n",
                seconds_per_run, kRounds, std::thread::hardware_concurrency(),
                console::PasswordHash::kDefaultIterations);

    console::Repo repo(dir + "/repo.db");
    repo.execute(req({{"action", "reset-repo"}, {"par.password", "admin-pw"}}));
    for (int t = 0; t < kThreads; ++t)
        repo.execute(req({{"action", "agent"}, {"par.operation", "new"}, {"par.host", "h" + std::to_string(t)},
                          {"par.port", "1"}, {"par.os", "linux"}, {"par.passphrase", "pp"}}));

    // Baseline: the raw cost of one PBKDF2 hash; then logins (row look-up
    // under the mutex, PBKDF2 verify outside it; one in four is wrong).
    auto hash = [](int, long) { return !console::PasswordHash::make("pw").empty(); };
    auto login = [&](int, long i) {
        ptree r = repo.execute(req({{"action", "login"}, {"par.login", "admin"},
                                    {"par.password", i % 4 == 3 ? "wrong" : "admin-pw"}}));
        return r.get<std::string>("success") == (i % 4 == 3 ? "false" : "true");
    };

    // Baseline: a bare SQLiteCpp insert loop, one autocommit insert per row,
    // on the same file system; then "tasks" pushes of one record (every 10th
    // push finishes the task, the next starts a new one: 1 insert, 9 updates).
    SQLite::Database bare(dir + "/bare.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    bare.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER, b INTEGER, data TEXT)");
    SQLite::Statement bare_insert(bare, "INSERT INTO t (a, b, data) VALUES (?,?,?)");
    auto insert = [&](int, long i) {
        bare_insert.reset();
        bare_insert.bind(1, static_cast<int64_t>(i));
        bare_insert.bind(2, static_cast<int64_t>(i));
        bare_insert.bind(3, "{\"id\":1,\"cmd\":\"sync\",\"progress\":50}");
        return bare_insert.exec() == 1;
    };
    std::atomic<long> base{0};
    auto store = [&](int t, long i) {
        const long task = base + i / 10;
        const bool last = i % 10 == 9;
        ptree r = repo.execute(push(std::to_string(t + 1), std::to_string(task),
                                    last ? "2024-01-01 00:10:00" : "null", i % 10 * 10));
        return r.get<std::string>("success") == "true";
    };
    auto store_purge = [&](int, long i) {
        ptree a = repo.execute(push("1", std::to_string(base + i / 10), "null", i % 10));
        ptree b = repo.execute(req({{"action", "autopurge"}, {"par.count", "100"}}));
        return a.get<std::string>("success") == "true" && b.get<std::string>("success") == "true";
    };

    std::vector<double> hash_1, hash_8, login_1, login_8, insert_1, store_1, store_8, purge_1;
    for (int round = 0; round < kRounds; ++round) {
        hash_1.push_back(rate(1, hash));
        login_1.push_back(rate(1, login));
        hash_8.push_back(rate(kThreads, hash));
        login_8.push_back(rate(kThreads, login));
        insert_1.push_back(rate(1, insert));
        base += 10000000;
        store_1.push_back(rate(1, store));
        base += 10000000;
        store_8.push_back(rate(kThreads, store));
        base += 10000000;
        purge_1.push_back(rate(1, store_purge));
        repo.execute(req({{"action", "autopurge"}, {"par.count", "100"}}));
    }

    std::printf("\nBaseline: PBKDF2-HMAC-SHA-256 (PasswordHash::make)\n");
    line("hashes, 1 thread", median(hash_1));
    std::printf("  %-58s %12.3f ms\n", "one hash", 1000.0 / median(hash_1));
    line("hashes, 8 threads", median(hash_8));
    std::printf("\nRepo: login\n");
    line("logins, 1 thread", median(login_1));
    line("logins, 8 threads", median(login_8));
    std::printf("\nBaseline: bare SQLiteCpp inserts (autocommit, same file system)\n");
    line("inserts, 1 thread", median(insert_1));
    std::printf("\nRepo: task store (\"tasks\" push of one record)\n");
    line("task pushes, 1 thread", median(store_1));
    line("task pushes, 8 threads", median(store_8));
    line("task push + autopurge 100 (what the router does), 1 thread", median(purge_1));

    std::printf("\nRatios (medians)\n");
    auto ratio = [](const char* what, double r) { std::printf("  %-58s %12.2f\n", what, r); };
    ratio("login/s / hash/s, 1 thread (1.0 = the hash is all)", median(login_1) / median(hash_1));
    ratio("login/s / hash/s, 8 threads", median(login_8) / median(hash_8));
    ratio("login scaling, 8 threads / 1 thread", median(login_8) / median(login_1));
    ratio("hash scaling, 8 threads / 1 thread", median(hash_8) / median(hash_1));
    ratio("task push/s / bare insert/s, 1 thread", median(store_1) / median(insert_1));
    ratio("task push/s / bare insert/s, 8 threads", median(store_8) / median(insert_1));
    ratio("task push scaling, 8 threads / 1 thread (1.0 = serialised)", median(store_8) / median(store_1));
    return 0;
}
