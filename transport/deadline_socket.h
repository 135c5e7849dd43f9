#pragma once
// A TCP socket to put under the TLS stream. Asynchronous operations go
// straight to the socket (the event loop's handshake and first read), while
// the synchronous ones that a connection thread makes wait with poll() for at
// most a time-out per wait and never past an absolute deadline. Asio's own
// blocking reads and writes ignore SO_RCVTIMEO/SO_SNDTIMEO on Linux, so this
// is what makes a silent or stalled peer end its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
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

    template <class MutableBuffers, class Handler>
    decltype(auto) async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    decltype(auto) async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec)
    {
        if (!enter_sync_mode(ec))
            return 0;
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
                return n;
            if (!wait_ready(true, ec))
                return 0;
        }
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec)
    {
        if (!enter_sync_mode(ec))
            return 0;
        for (;;) {
            std::size_t n = socket_.write_some(buffers, ec);
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
                return n;
            if (!wait_ready(false, ec))
                return 0;
        }
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec, "read_some");
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec, "write_some");
        return n;
    }

private:
    // Puts the socket in non-blocking mode for the synchronous calls, so that
    // they come back at once and the wait is ours.
    bool enter_sync_mode(boost::system::error_code& ec);
    // Waits until the socket can be read (or written); false with timed_out
    // (or the poll error) in ec when it cannot.
    bool wait_ready(bool for_read, boost::system::error_code& ec);

    socket_type socket_;
    uint64_t timeout_ms_ = 0;
    clock::time_point deadline_ = clock::time_point::max();
};

// The TLS stream of every HTTPS connection of this system.
using TlsStream = boost::asio::ssl::stream<DeadlineSocket>;

// Ends TLS with a close_notify, so that the peer can tell a complete end from
// a cut one and keep its session for the next connection; waits at most
// wait_ms for the peer's own close_notify. Failures are ignored: the
// connection is closing either way.
void close_tls(TlsStream& stream, uint64_t wait_ms);

}  // namespace transport
