#pragma once
// A TCP socket to put under the TLS stream. The socket is non-blocking; the
// stream's synchronous operations, which a connection thread makes, wait with
// poll() for at most a time-out per wait and never past an absolute deadline.
// Asio's own blocking reads and writes ignore SO_RCVTIMEO/SO_SNDTIMEO on
// Linux, so this is what makes a silent or stalled peer end its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace transport {

class DeadlineSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using executor_type = socket_type::executor_type;
    using clock = std::chrono::steady_clock;

    explicit DeadlineSocket(boost::asio::io_context& io) : socket_(io) {}
    DeadlineSocket(DeadlineSocket&&) = default;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
    socket_type& socket() noexcept { return socket_; }

    // Longest wait for the socket to become ready in one synchronous
    // operation; 0 waits without limit.
    void set_timeout(uint64_t milliseconds) { timeout_ms_ = milliseconds; }
    uint64_t timeout() const { return timeout_ms_; }
    // No synchronous operation waits past this point (clock::time_point::max()
    // for none).
    void set_deadline(clock::time_point deadline) { deadline_ = deadline; }
    void clear_deadline() { deadline_ = clock::time_point::max(); }

    // Connects with a non-blocking connect bounded like every other wait.
    void connect(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);
    // Connects to the first of endpoints that takes the connection, each try
    // as connect (with a deadline each_try after its start when each_try is
    // not zero), and turns Nagle's delay off; boost::system::system_error
    // "connect" with the last try's error when none does.
    void connect_first(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                       std::chrono::milliseconds each_try);

    // Puts the socket in non-blocking mode, so that reads and writes come
    // back at once and the wait is ours.
    bool make_non_blocking(boost::system::error_code& ec);
    // Waits until the socket can be read (or written), at most the time-out
    // and never past the deadline; false with timed_out (or the poll error)
    // in ec when it cannot.
    bool wait_ready(bool for_read, boost::system::error_code& ec);

private:
    socket_type socket_;
    uint64_t timeout_ms_ = 0;
    clock::time_point deadline_ = clock::time_point::max();
};

}  // namespace transport
