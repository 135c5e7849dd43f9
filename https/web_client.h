#pragma once
// One HTTPS POST and its reply. The constructor connects and completes the
// TLS handshake on the caller's thread, resuming the TLS session of the last
// connection to the same server when there is one; start runs the exchange on a thread
// of its own; the caller sleeps in wait() (or wait_until) until the exchange
// signals its end and then reads the result fields.
//
// Caller contract, in this order:
//   1. Construct. When done is 1, the connection failed: read error_text,
//      do not call start, destroy the object.
//   2. Fill request_headers and request_body (and read_timeout_ms if wanted).
//   3. start().
//   4. wait(), or wait_until(a deadline) for a bounded wait.
//   5. Read error_text ("" means success), response_headers, response_head
//      and response_body.
// A caller that takes a large body piece by piece sets pass_body and
// body_piece in step 2: the body then never sits in memory whole.
//   6. Destroy the object (the destructor joins the exchange thread, which
//      has nothing left to do once done is 1).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "transport/tls_stream.h"

namespace https {

class HttpMessage;

class WebClient {
public:
    static constexpr std::size_t buffer_size = 16384;
    static constexpr uint64_t default_connect_timeout_ms = 10000;
    // Largest piece of a body handed to body_piece.
    static constexpr std::size_t piece_size = 256 * 1024;
    // Longest wait for the server's close_notify after the reply.
    static constexpr uint64_t close_wait_ms = 500;
    static constexpr uint64_t default_max_reply_body = 64ull << 20;

    // Resolves host and port, trusts the certificates of ca (PEM text) only,
    // connects and handshakes, each within connect_timeout_ms. Never throws.
    WebClient(boost::asio::io_context& io, std::string host, std::string port, std::string path,
              std::string ca, uint64_t connect_timeout_ms = default_connect_timeout_ms);
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // Starts the exchange thread; throws when no thread can be created.
    void start();
    // The exchange; always ends with done = 1.
    void operator()();

    // Sleeps until done is 1: returns at once after a failed construction
    // or an exchange run with operator() on the caller's thread.
    void wait();
    // As wait, but for no longer than until deadline; true when done is 1.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    // The client context for the CA of the constructor, shared by every
    // client that trusts the same certificates: making a context costs more
    // than a resumed handshake, and a shared one trusts what a fresh one would.
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    std::thread thread;
    transport::TlsStream stream;
    std::string response_body;
    std::string response_head;
    std::string request_body;
    std::map<std::string, std::string> request_headers;
    std::map<std::string, std::string> response_headers;
    std::string error_text;
    std::string path;
    std::atomic<int> done{1};
    std::unique_ptr<char[]> buffer;
    // Longest wait for reply data in one read; 0 waits as long as the server
    // takes (a synchronous agent command runs as long as it runs).
    uint64_t read_timeout_ms = 0;
    // The largest reply body kept in response_body, as sent and inflated: a
    // reply that declares more fails the exchange before anything is
    // allocated for it, and a gzip body that would inflate to more fails it
    // while inflating. A body passed on in pieces is not held to it.
    uint64_t max_reply_body = default_max_reply_body;
    // When set, called on the exchange thread once the reply's head is in
    // (response_head and response_headers filled). Returning true passes the
    // body, as sent (not inflated), to body_piece in pieces of at most
    // piece_size bytes, in order, instead of keeping it in response_body;
    // a body cut short then ends the exchange with error_text set after the
    // pieces that did arrive. An exception from body_piece ends the exchange
    // the same way.
    std::function<bool()> pass_body;
    std::function<void(std::string_view piece)> body_piece;

private:
    void connect(const std::string& host, const std::string& port, const std::string& ca);
    void exchange();
    // The request's head; throws when a header or the path holds a line break.
    std::string request_head() const;
    // The reply's body: body (what came with the head) and the rest its
    // Content-Length promises, inflated when gzip.
    std::string read_body(std::string body, const HttpMessage& reply);
    // Reads the body after held (the bytes of it already read), length
    // bytes in all, into body_piece.
    void pass_on(std::string_view held, uint64_t length);

    uint64_t connect_timeout_ms_;
    // The server's key in TlsSessionCache: the connection resumes the session
    // of the last one to the same server and keeps its own for the next.
    std::string session_key_;
    // Signalled, under done_lock_, when the exchange sets done to 1.
    std::mutex done_lock_;
    std::condition_variable done_cv_;
};

}  // namespace https
