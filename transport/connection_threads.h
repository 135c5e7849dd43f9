#pragma once
// Threads for connections: every connection gets a thread of its own at
// once, so no connection ever waits for another to end. A thread whose
// connection has ended waits a while for the next one instead of exiting,
// which spares each new connection the start and end of a thread. At most
// max_idle threads wait at a time; the number of busy ones is bounded by the
// listeners' connection caps.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "transport/live_connections.h"

namespace runtime { class Logger; }

namespace transport {

class ConnectionThreads {
public:
    static constexpr std::size_t max_idle = 64;
    // A waiting thread that gets no work within this time ends.
    static constexpr std::chrono::seconds idle_life{60};

    // Runs job on a waiting thread, or on a new one when none waits. Throws
    // what starting a thread throws when no thread can be had; job must not
    // throw.
    static void run(std::function<void()> job);

    // Starts an accepted connection: body on a thread of its own, pass held
    // until body has returned (body ends by deleting the connection). When no
    // thread can be had, logs why and calls close instead.
    static void start_connection(std::shared_ptr<LiveConnections::Pass> pass, std::function<void()> body,
                                 const std::function<void()>& close, runtime::Logger& log);

    // Calls job(0) .. job(count - 1), at most width at once: width - 1 of
    // them on pooled threads, and the caller's thread takes its share too, so
    // every index is done even when no thread can be had (no_thread is told
    // why, once per thread that could not start). Returns when all are done;
    // job must not throw.
    static void run_all(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job,
                        const std::function<void(const std::exception&)>& no_thread);

    // Threads waiting for work right now.
    static std::size_t idle();
};

}  // namespace transport
