#include "transport/connection_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/logger.h"
#include "runtime/messages.h"

namespace transport {

namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable work_came;
    std::deque<std::function<void()>> jobs;   // handed over, not yet taken
    std::size_t idle = 0;                     // threads waiting for a job
};

// Never destroyed: detached threads may still wait on it at exit.
Shared& shared()
{
    static Shared* s = new Shared;
    return *s;
}

// A thread's life: its first job, then each job handed to it while it waits,
// until it has waited idle_life in vain or enough others wait already.
void serve(std::function<void()> job)
{
    Shared& s = shared();
    for (;;) {
        job();
        job = nullptr;
        std::unique_lock<std::mutex> lock(s.lock);
        if (s.idle >= ConnectionThreads::max_idle)
            return;
        ++s.idle;
        s.work_came.wait_for(lock, ConnectionThreads::idle_life, [&s] { return !s.jobs.empty(); });
        --s.idle;
        if (s.jobs.empty())
            return;
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
    }
}

}  // namespace

void ConnectionThreads::run(std::function<void()> job)
{
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // Every job handed over is taken by a distinct waiting thread.
        if (s.idle > s.jobs.size()) {
            s.jobs.push_back(std::move(job));
            s.work_came.notify_one();
            return;
        }
    }
    std::thread(serve, std::move(job)).detach();
}

void ConnectionThreads::start_connection(std::shared_ptr<LiveConnections::Pass> pass,
                                         std::function<void()> body, const std::function<void()>& close,
                                         runtime::Logger& log)
{
    try {
        run([pass = std::move(pass), body = std::move(body)] { body(); });
    } catch (const std::exception& e) {
        log.error(runtime::msg::thread_not_started + std::string(e.what()));
        close();
    }
}

void ConnectionThreads::run_all(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job,
                                const std::function<void(const std::exception&)>& no_thread)
{
    std::atomic<std::size_t> next{0};
    const auto take_turns = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            job(i);
    };
    std::mutex lock;
    std::condition_variable all_back;
    std::size_t away = 0;   // helpers that have not returned yet
    for (std::size_t t = 1; t < std::min(count, width); ++t) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++away;
        }
        try {
            run([&] {
                take_turns();
                std::lock_guard<std::mutex> guard(lock);
                if (--away == 0)
                    all_back.notify_all();
            });
        } catch (const std::exception& e) {
            {
                std::lock_guard<std::mutex> guard(lock);
                --away;
            }
            no_thread(e);
        }
    }
    take_turns();
    std::unique_lock<std::mutex> guard(lock);
    all_back.wait(guard, [&] { return away == 0; });
}

std::size_t ConnectionThreads::idle()
{
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.idle - s.jobs.size();
}

}  // namespace transport
