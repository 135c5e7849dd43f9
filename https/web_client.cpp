#include "https/web_client.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "https/http_message.h"
#include "transport/tls_context.h"
#include "transport/tls_session_cache.h"
#include "runtime/gzip.h"

namespace https {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool has_line_break(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

namespace {

// Client contexts by the CA text they trust: a process reaches its peers
// under one or two CAs, so a handful are kept; past that a context is made
// for its one client. A CA that cannot be read gives a fresh context whose
// configuration then fails in connect, as before.
std::shared_ptr<asio::ssl::context> client_context(const std::string& ca)
{
    static constexpr std::size_t kept_at_most = 8;
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<asio::ssl::context>> kept;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = kept.find(ca);
        if (found != kept.end())
            return found->second;
    }
    auto context = std::make_shared<asio::ssl::context>(transport::make_tls_context());
    try {
        transport::configure_client_context(*context, ca);
    } catch (const std::exception&) {
        return std::make_shared<asio::ssl::context>(transport::make_tls_context());
    }
    std::lock_guard<std::mutex> guard(lock);
    if (kept.size() < kept_at_most)
        kept.emplace(ca, context);
    return context;
}

}  // namespace

WebClient::WebClient(asio::io_context& io, std::string host, std::string port, std::string path_text,
                     std::string ca, uint64_t connect_timeout_ms)
    : sslContext(client_context(ca)),
      stream(io, *sslContext),
      connect_timeout_ms_(connect_timeout_ms)
{
    try {
        path = std::move(path_text);
        buffer.reset(new char[buffer_size]);
        connect(host, port, ca);
        done = 0;
    } catch (const std::exception& e) {
        error_text = e.what();
        if (error_text.empty())
            error_text = "error in web client, cannot connect";
    } catch (...) {
        error_text = "error in web client, cannot connect";
    }
}

WebClient::~WebClient()
{
    // The exchange thread's last act is to signal done; callers destroy the
    // object only after that, so the join returns at once.
    if (thread.joinable())
        thread.join();
    buffer.reset();
}

void WebClient::connect(const std::string& host, const std::string& port, const std::string& ca)
{
    tcp::resolver resolver(stream.get_executor());
    const auto endpoints = resolver.resolve(host, port);

    // The trust of this connection: the given certificates, nothing else.
    // A shared context trusts them already; a fresh one (its CA could not be
    // read) verifies nothing yet, and configuring it raises that CA's error.
    if (SSL_CTX_get_verify_mode(sslContext->native_handle()) == SSL_VERIFY_NONE)
        transport::configure_client_context(*sslContext, ca);
    stream.set_verify_mode(asio::ssl::verify_peer);

    transport::DeadlineSocket& socket = stream.next_layer();
    socket.set_timeout(connect_timeout_ms_);
    socket.connect_first(endpoints, std::chrono::milliseconds(connect_timeout_ms_));

    session_key_ = transport::TlsSessionCache::key(host, port, ca);
    transport::TlsSessionCache::resume(session_key_, stream.native_handle());
    socket.set_deadline(transport::DeadlineSocket::clock::now() + std::chrono::milliseconds(connect_timeout_ms_));
    stream.handshake(asio::ssl::stream_base::client);
    socket.clear_deadline();
}

void WebClient::start()
{
    thread = std::thread([this] { (*this)(); });
}

void WebClient::operator()()
{
    try {
        exchange();
    } catch (const std::exception& e) {
        error_text = e.what();
        if (error_text.empty())
            error_text = "error in web client exchange";
    }
    transport::close_tls(stream, close_wait_ms);
    // The last touch of this object by the exchange thread.
    std::lock_guard<std::mutex> lock(done_lock_);
    done = 1;
    done_cv_.notify_all();
}

void WebClient::wait()
{
    std::unique_lock<std::mutex> lock(done_lock_);
    done_cv_.wait(lock, [this] { return done.load() != 0; });
}

bool WebClient::wait_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(done_lock_);
    return done_cv_.wait_until(lock, deadline, [this] { return done.load() != 0; });
}

void WebClient::exchange()
{
    std::string head = request_head();
    transport::DeadlineSocket& socket = stream.next_layer();
    socket.set_timeout(connect_timeout_ms_);
    // A small body leaves in the head's TLS record: one record and one send
    // fewer on both ends of every short request.
    if (request_body.size() <= buffer_size) {
        head += request_body;
        asio::write(stream, asio::buffer(head));
    } else {
        asio::write(stream, asio::buffer(head));
        asio::write(stream, asio::buffer(request_body));
    }

    socket.set_timeout(read_timeout_ms);
    const std::size_t n = stream.read_some(asio::buffer(buffer.get(), buffer_size));
    const std::string first(buffer.get(), n);

    HttpMessage reply;
    const HttpMessage::Parsed parsed = reply.parse(first, 0);
    if (parsed.outcome != HttpMessage::Outcome::complete) {
        error_text = "http parsing error";
        response_head = first;
        return;
    }
    const auto end = static_cast<std::size_t>(parsed.end);
    response_head = first.substr(0, end);
    response_headers = reply.headers;
    if (pass_body && pass_body())
        pass_on(std::string_view(first).substr(end), reply.content_length());
    else
        response_body = read_body(first.substr(end), reply);
    // The server's session tickets follow its handshake, so they are in by
    // now; the close_notify that follows keeps the session resumable.
    transport::TlsSessionCache::keep(session_key_, stream.native_handle());
}

std::string WebClient::request_head() const
{
    // A line break in a header would let a value add headers or a body of its own.
    if (has_line_break(path))
        throw std::invalid_argument("request path holds CR or LF, not sent");
    for (const auto& header : request_headers) {
        if (has_line_break(header.first) || has_line_break(header.second))
            throw std::invalid_argument("request header holds CR or LF, not sent");
    }
    std::string head = "POST " + (path.empty() ? std::string("/") : path) + " HTTP/1.1\r\n";
    head += "Accept-Encoding: gzip\r\n";
    for (const auto& header : request_headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "Connection: close\r\n";
    head += "Content-Length: " + std::to_string(request_body.size()) + "\r\n\r\n";
    return head;
}

std::string WebClient::read_body(std::string body, const HttpMessage& reply)
{
    const uint64_t content_length = reply.content_length();
    if (content_length > max_reply_body)
        throw std::length_error("reply of " + std::to_string(content_length) +
                                " bytes is above the limit of " + std::to_string(max_reply_body));
    if (content_length > body.size()) {
        std::size_t got = body.size();
        body.resize(static_cast<std::size_t>(content_length));
        while (got < body.size())
            got += stream.read_some(asio::buffer(&body[got], body.size() - got));
    }
    if (reply.header("Content-Encoding").find("gzip") != std::string::npos)
        body = runtime::gunzip_string_limited(body, static_cast<std::size_t>(max_reply_body));
    return body;
}

void WebClient::pass_on(std::string_view held, uint64_t length)
{
    uint64_t left = length;
    held = held.substr(0, static_cast<std::size_t>(std::min<uint64_t>(held.size(), left)));
    if (!held.empty()) {
        body_piece(held);
        left -= held.size();
    }
    std::unique_ptr<char[]> piece(new char[piece_size]);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, piece_size));
        // Fills the piece (several TLS records) before handing it on; what
        // came before a failure still goes on.
        boost::system::error_code failed;
        const std::size_t got = asio::read(stream, asio::buffer(piece.get(), want), failed);
        if (got > 0)
            body_piece(std::string_view(piece.get(), got));
        if (failed)
            throw boost::system::system_error(failed, "read");
        left -= got;
    }
}

}  // namespace https
