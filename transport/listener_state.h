#pragma once
// What a Listener shares with its connections, which may outlive it: the
// event loop, the log while the listener runs, the connections that live on
// the event loop and those on threads of their own.

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>

#include "transport/live_connections.h"

namespace runtime { class Logger; }

namespace transport {

class Connection;

class ListenerState {
public:
    ListenerState(boost::asio::io_context& io, runtime::Logger& log) : io(io), log(log) {}

    boost::asio::io_context& io;
    // Usable only while running: the listener's settings and log may go
    // once it has stopped.
    runtime::Logger& log;
    std::atomic<bool> running{true};
    // Times a connection went from the event loop to a thread, and times a
    // kept one went back to the loop to wait for its next opening.
    std::atomic<std::size_t> thread_hand_offs{0};
    std::atomic<std::size_t> loop_returns{0};
    // Connections on threads of their own; the listener's stop waits for them.
    std::shared_ptr<LiveConnections> live = LiveConnections::make();
    // Connections waiting on the event loop, touched on the loop's thread
    // only: the stop closes their sockets.
    std::set<Connection*> on_loop;
};

}  // namespace transport
