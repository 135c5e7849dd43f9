/*
 * Runs TLS over a DeadlineSocket, with OpenSSL doing its I/O through a custom BIO on the socket's
 * non-blocking descriptor. The BIO callbacks record hard errors and end of stream in the stream's
 * Wire and report every unfinished call as a retry. attempt makes one library call and maps it to
 * an Outcome, using the Wire to turn retries into errors. run repeats attempt and waits on socket
 * readiness between tries. Every step goes through attach first, which binds the BIO to the
 * current descriptor.
 */
#include "transport/tls_stream.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace transport {

namespace {

// The socket under a stream, as OpenSSL's BIO: send() without SIGPIPE, so
// that a peer that went away ends a write with an error in any process. An
// end or a failure is kept in the Wire and shown to the library as a wait.
TlsStream::Wire& wire_of(BIO* bio)
{
    // attach stores the address of the stream's own wire_ as the BIO data, so the BIO relies on
    // its stream staying alive.
    return *static_cast<TlsStream::Wire*>(BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, int size)
{
    // Clearing first keeps a retry request from an earlier call out of this call's result.
    BIO_clear_retry_flags(bio);
    TlsStream::Wire& wire = wire_of(bio);
    for (;;) {
        const ssize_t n = ::send(wire.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        // A hard error goes into error, which each attempt clears, and into send_error, which only
        // a new Wire clears. That keeps later writes failing with the same error.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            wire.error = wire.send_error = errno;
        // Even a hard error is reported as a retry; wire_failed then turns the library's
        // WANT_WRITE into the stored error.
        BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    TlsStream::Wire& wire = wire_of(bio);
    for (;;) {
        const ssize_t n = ::recv(wire.fd, data, static_cast<std::size_t>(size), 0);
        if (n > 0)
            return static_cast<int>(n);
        // End of stream is also reported as a retry read; wire_failed maps it to eof or
        // stream_truncated.
        if (n == 0)
            wire.ended = true;
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            wire.error = errno;
        BIO_set_retry_read(bio);
        return -1;
    }
}

// Writes go straight to the socket: a flush has nothing left to do.
long bio_ctrl(BIO*, int command, long, void*)
{
    // Every other control command answers 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socket_method()
{
    // The method is built once per process and shared by every stream.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket");
        if (m == nullptr)
            throw std::bad_alloc();
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

int clamp(std::size_t size)
{
    // SSL_read and SSL_write take an int. A 3 GiB buffer is offered as INT_MAX (2147483647) bytes,
    // and the caller sees a partial read or write.
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

boost::system::error_code library_error(unsigned long code)
{
    return boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

}  // namespace

TlsStream::TlsStream(boost::asio::io_context& io, boost::asio::ssl::context& context)
    : socket_(io), ssl_(SSL_new(context.native_handle()))
{
    if (!ssl_)
        throw boost::system::system_error(library_error(ERR_get_error()), "SSL_new");
    // Partial writes let SSL_write return after part of a large buffer. A moving write buffer lets
    // a retried write pass the same data at a new address. Released buffers free memory while a
    // connection is idle.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
}

void TlsStream::set_verify_mode(boost::asio::ssl::verify_mode mode)
{
    // Only the mode changes; the callback already set is kept.
    SSL_set_verify(ssl_.get(), mode, SSL_get_verify_callback(ssl_.get()));
}

bool TlsStream::attach(boost::system::error_code& ec)
{
    ec.clear();
    if (!socket_.lowest_layer().is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    // The BIO calls must never block, because all waiting is done by wait_ready in run.
    if (!socket_.make_non_blocking(ec))
        return false;
    const int fd = socket_.socket().native_handle();
    // The same descriptor keeps its BIO and Wire, including a sticky send error and the ended
    // flag.
    if (fd == wire_.fd)
        return true;
    BIO* bio = BIO_new(socket_method());
    if (bio == nullptr) {
        ec = boost::asio::error::no_memory;
        return false;
    }
    // A new descriptor gets a fresh Wire, so the state of an earlier socket does not carry over.
    wire_ = Wire();
    wire_.fd = fd;
    BIO_set_data(bio, &wire_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    return true;
}

std::size_t TlsStream::checked(std::size_t n, const boost::system::error_code& ec, const char* what)
{
    if (ec)
        throw boost::system::system_error(ec, what);
    return n;
}

bool TlsStream::begin_handshake(handshake_type type, boost::system::error_code& ec)
{
    if (!attach(ec))
        return false;
    if (type == boost::asio::ssl::stream_base::client)
        SSL_set_connect_state(ssl_.get());
    else
        SSL_set_accept_state(ssl_.get());
    return true;
}

TlsStream::Outcome TlsStream::attempt(Step step, void* data, std::size_t size, std::size_t& n,
                                      boost::system::error_code& ec)
{
    SSL* ssl = ssl_.get();
    // Stale queue entries, errno and wire errors from earlier calls would otherwise be taken as
    // this call's cause.
    ERR_clear_error();
    errno = 0;
    wire_.error = 0;
    int result = 0;
    switch (step) {
    case Step::handshake:
        result = SSL_do_handshake(ssl);
        break;
    case Step::read:
        result = SSL_read(ssl, data, clamp(size));
        break;
    case Step::write:
        result = SSL_write(ssl, data, clamp(size));
        break;
    case Step::shutdown:
        // The first call sends this side's close_notify, the second reads
        // the peer's.
        result = SSL_shutdown(ssl);
        // A return of 0 means this side's close_notify went out but the peer's has not arrived; a
        // second 0 means waiting for a read, unless the wire already failed or ended.
        if (result == 0)
            result = SSL_shutdown(ssl);
        if (result == 0)
            return wire_failed(Outcome::want_read, ec) ? Outcome::failed : Outcome::want_read;
        break;
    }
    // errno is saved before SSL_get_error and ERR calls can change it.
    const int saved_errno = errno;
    if (result > 0) {
        // A handshake or shutdown moves no caller bytes, so n is 0.
        n = (step == Step::read || step == Step::write) ? static_cast<std::size_t>(result) : 0;
        return Outcome::done;
    }
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return wire_failed(Outcome::want_read, ec) ? Outcome::failed : Outcome::want_read;
    case SSL_ERROR_WANT_WRITE:
        return wire_failed(Outcome::want_write, ec) ? Outcome::failed : Outcome::want_write;
    case SSL_ERROR_ZERO_RETURN:
        ec = boost::asio::error::eof;
        break;
    case SSL_ERROR_SYSCALL:
        // The library's own error wins, then the socket's errno; with neither, the peer ended
        // without close_notify.
        if (ERR_peek_error() != 0)
            ec = library_error(ERR_get_error());
        else if (saved_errno != 0)
            ec = boost::system::error_code(saved_errno, boost::system::system_category());
        else
            ec = boost::asio::ssl::error::stream_truncated;
        break;
    default: {
        const unsigned long code = ERR_get_error();
        // An unexpected EOF reported as a library error maps to the same stream_truncated as the
        // case above.
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            ec = boost::asio::ssl::error::stream_truncated;
        else
            ec = library_error(code);
        break;
    }
    }
    // The queue is emptied so that the next attempt starts clean.
    ERR_clear_error();
    return Outcome::failed;
}

bool TlsStream::send_failed(Step step, boost::system::error_code& ec) const
{
    // The record that did not go out is still the library's to send: one
    // more write would have to be that very record, or it breaks the
    // connection for reads too.
    if (step != Step::write || wire_.send_error == 0)
        return false;
    ec = boost::system::error_code(wire_.send_error, boost::system::system_category());
    return true;
}

bool TlsStream::wire_failed(Outcome outcome, boost::system::error_code& ec)
{
    if (wire_.error != 0) {
        ec = boost::system::error_code(wire_.error, boost::system::system_category());
        return true;
    }
    // Only a read wait on an ended socket becomes an error; a write wait on an ended socket is
    // still tried.
    if (outcome != Outcome::want_read || !wire_.ended)
        return false;
    // A peer that ended without its close_notify may have been cut off.
    const bool notified = (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    // A received close_notify reads as eof, a bare end of stream as truncated; a peer that only
    // shut down writing gets stream_truncated.
    ec = notified ? boost::system::error_code(boost::asio::error::eof)
                  : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
    return true;
}

std::size_t TlsStream::run(Step step, void* data, std::size_t size, boost::system::error_code& ec)
{
    ec.clear();
    // A zero-byte read or write returns 0 with no error and never reaches the library.
    if ((step == Step::read || step == Step::write) && size == 0)
        return 0;
    // After a send error, a write fails at once with that same error instead of calling SSL_write
    // again, so repeated writes report identical codes.
    if (!attach(ec) || send_failed(step, ec))
        return 0;
    for (;;) {
        std::size_t n = 0;
        switch (attempt(step, data, size, n, ec)) {
        case Outcome::done:
            return n;
        case Outcome::failed:
            return 0;
        case Outcome::want_read:
            // A failed or expired wait ends the step with the wait's own error.
            if (!socket_.wait_ready(true, ec))
                return 0;
            break;
        case Outcome::want_write:
            if (!socket_.wait_ready(false, ec))
                return 0;
            break;
        }
    }
}

void TlsStream::handshake(handshake_type type, boost::system::error_code& ec)
{
    if (begin_handshake(type, ec))
        run(Step::handshake, nullptr, 0, ec);
}

void TlsStream::handshake(handshake_type type)
{
    boost::system::error_code ec;
    handshake(type, ec);
    // checked is called only to throw; its size result is unused.
    checked(0, ec, "handshake");
}

void TlsStream::shutdown(boost::system::error_code& ec)
{
    run(Step::shutdown, nullptr, 0, ec);
}

void close_tls(TlsStream& stream, uint64_t wait_ms)
{
    DeadlineSocket& socket = stream.next_layer();
    if (!socket.lowest_layer().is_open())
        return;
    socket.set_timeout(wait_ms);
    // The shutdown is given wait_ms both as the per-wait timeout and as its whole deadline, and
    // its errors are ignored.
    socket.set_deadline(DeadlineSocket::clock::now() + std::chrono::milliseconds(wait_ms));
    boost::system::error_code ignored;
    stream.shutdown(ignored);
}

}  // namespace transport
