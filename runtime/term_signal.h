#pragma once
// SIGTERM for a detached daemon: waits for it on the event loop (never acting
// inside the signal handler itself), then removes the daemon's pid store
// object, ignores any further SIGTERM and stops the loop. After the loop
// returns, end_if_received ends the process without tearing down objects
// that connection and task threads may still be using.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace runtime {

class Logger;

class TermSignal {
public:
    // Starts waiting; pid_store_name names the object to remove.
    TermSignal(boost::asio::io_context& io, std::string pid_store_name);
    TermSignal(const TermSignal&) = delete;
    TermSignal& operator=(const TermSignal&) = delete;

    bool received() const { return received_; }

    // SIGINT and SIGTERM back to their default action, unblocked: a program
    // started in the background by a script inherits an ignored SIGINT, and
    // Ctrl-C or a stop must still end it. Call before a TermSignal is made.
    static void restore_default_stop_signals();

    // When the signal stopped the loop: drains the log, flushes the standard
    // streams and ends the process with status 0. Otherwise returns.
    void end_if_received(Logger& log) const;

private:
    void on_signal();

    boost::asio::io_context& io_;
    std::string pid_store_name_;
    boost::asio::signal_set signals_;
    bool received_ = false;
};

}  // namespace runtime
