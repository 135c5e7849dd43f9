#include "transport/connection_threads.h"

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

std::size_t ConnectionThreads::idle()
{
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.idle - s.jobs.size();
}

}  // namespace transport
