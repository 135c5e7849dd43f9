#pragma once
// The TLS stream of every connection of this system: OpenSSL reading and
// writing the socket itself. A stream holds no buffer of its own: the
// library's record buffers are released while nothing is under way
// (SSL_MODE_RELEASE_BUFFERS), so a connection that waits for its peer costs
// its SSL object and little more. The synchronous operations, made by
// connection threads and clients, wait as the DeadlineSocket below bounds
// them; the asynchronous ones, made on the event loop, wait with the socket's
// async_wait and complete through the socket's executor, never inside the
// call that starts them.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>

#include "transport/deadline_socket.h"

namespace transport {

class TlsStream {
public:
    using next_layer_type = DeadlineSocket;
    using lowest_layer_type = DeadlineSocket::lowest_layer_type;
    using executor_type = DeadlineSocket::executor_type;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    TlsStream(boost::asio::io_context& io, boost::asio::ssl::context& context);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    DeadlineSocket& next_layer() noexcept { return socket_; }
    const DeadlineSocket& next_layer() const noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
    SSL* native_handle() noexcept { return ssl_.get(); }

    // The socket as the TLS library sees it. The end of the peer's bytes and
    // a failed send or receive are kept here and reported by the stream; the
    // library only hears "not yet", so that they never break its state: a
    // reply can still be written after the peer stopped sending, and what the
    // peer sent before a failed write can still be read.
    struct Wire {
        int fd = -1;
        int error = 0;
        // A send that failed: every later one would too.
        int send_error = 0;
        bool ended = false;
    };

    void set_verify_mode(boost::asio::ssl::verify_mode mode);

    void handshake(handshake_type type, boost::system::error_code& ec);
    void handshake(handshake_type type);
    // Sends this side's close_notify and waits for the peer's.
    void shutdown(boost::system::error_code& ec);

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec)
    {
        const boost::asio::mutable_buffer buffer = first_of(buffers);
        return run(Step::read, buffer.data(), buffer.size(), ec);
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec)
    {
        const boost::asio::const_buffer buffer = first_of(buffers);
        return run(Step::write, const_cast<void*>(buffer.data()), buffer.size(), ec);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers)
    {
        boost::system::error_code ec;
        return checked(read_some(buffers, ec), ec, "read_some");
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers)
    {
        boost::system::error_code ec;
        return checked(write_some(buffers, ec), ec, "write_some");
    }

    // handler(error_code)
    template <class Handler>
    void async_handshake(handshake_type type, Handler&& handler)
    {
        boost::system::error_code ec;
        if (!begin_handshake(type, ec)) {
            complete_later([h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
            return;
        }
        start(Step::handshake, nullptr, 0,
              [h = std::forward<Handler>(handler)](const boost::system::error_code& e, std::size_t) mutable { h(e); });
    }

    // handler(error_code, std::size_t)
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        const boost::asio::mutable_buffer buffer = first_of(buffers);
        start(Step::read, buffer.data(), buffer.size(), std::forward<Handler>(handler));
    }

    // handler(error_code)
    template <class Handler>
    void async_shutdown(Handler&& handler)
    {
        start(Step::shutdown, nullptr, 0,
              [h = std::forward<Handler>(handler)](const boost::system::error_code& e, std::size_t) mutable { h(e); });
    }

private:
    enum class Step { handshake, read, write, shutdown };
    // What one try of a step came to.
    enum class Outcome { done, want_read, want_write, failed };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    template <class Buffers>
    static auto first_of(const Buffers& buffers)
    {
        using Buffer = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0)
                return buffer;
        }
        return Buffer();
    }

    // n, or a boost::system::system_error named what when ec is set.
    static std::size_t checked(std::size_t n, const boost::system::error_code& ec, const char* what);
    bool begin_handshake(handshake_type type, boost::system::error_code& ec);
    // Ties the SSL object to the socket's current descriptor (once per
    // descriptor) and makes the socket non-blocking.
    bool attach(boost::system::error_code& ec);
    // One try of step; n is what it moved when done.
    // What the wire kept from a try that came to a wait: a failure, or the
    // peer's end while reading; none when the wait is real.
    bool wire_failed(Outcome outcome, boost::system::error_code& ec);
    // True, with the error, for a write after a send has failed.
    bool send_failed(Step step, boost::system::error_code& ec) const;
    Outcome attempt(Step step, void* data, std::size_t size, std::size_t& n, boost::system::error_code& ec);
    // Tries step until it is done or fails, waiting for the socket between.
    std::size_t run(Step step, void* data, std::size_t size, boost::system::error_code& ec);

    template <class Handler>
    void complete_later(Handler&& handler)
    {
        boost::asio::post(socket_.get_executor(), std::forward<Handler>(handler));
    }

    // Tries step; when the socket must be waited for, waits on the event loop
    // and tries again. The handler runs from the event loop, never from here.
    template <class Handler>
    void start(Step step, void* data, std::size_t size, Handler&& handler)
    {
        boost::system::error_code ec;
        if (!attach(ec) || send_failed(step, ec)) {
            complete_later([h = std::forward<Handler>(handler), ec]() mutable { h(ec, 0); });
            return;
        }
        go_on(step, data, size, std::forward<Handler>(handler), true);
    }

    template <class Handler>
    void go_on(Step step, void* data, std::size_t size, Handler&& handler, bool first)
    {
        std::size_t n = 0;
        boost::system::error_code ec;
        const Outcome outcome = (step == Step::read && size == 0) ? Outcome::done : attempt(step, data, size, n, ec);
        if (outcome == Outcome::want_read || outcome == Outcome::want_write) {
            const auto wait = outcome == Outcome::want_read ? boost::asio::socket_base::wait_read
                                                            : boost::asio::socket_base::wait_write;
            socket_.socket().async_wait(
                wait, [this, step, data, size, h = std::forward<Handler>(handler)](
                          const boost::system::error_code& waited) mutable {
                    if (waited)
                        h(waited, 0);
                    else
                        go_on(step, data, size, std::move(h), false);
                });
            return;
        }
        if (first)
            complete_later([h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
        else
            handler(ec, n);
    }

    DeadlineSocket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    Wire wire_;
};

// Ends TLS with a close_notify, so that the peer can tell a complete end from
// a cut one and keep its session for the next connection; waits at most
// wait_ms for the peer's own close_notify. Failures are ignored: the
// connection is closing either way.
void close_tls(TlsStream& stream, uint64_t wait_ms);

}  // namespace transport
