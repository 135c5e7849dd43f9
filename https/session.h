#pragma once
// One accepted HTTPS connection, from the TLS handshake to the close. The
// handshake and the request head (with a body small enough for a caller who
// has not shown who they are) are read on the event loop, within the first
// read's and the request's time-outs; only a complete request gets a
// connection thread (see Connection). That thread hands the request to
// handle_request (each program derives its own Session and overrides it),
// serves what the handler leaves alone as a static file from "general.www"
// or the web archive, and goes on with any request already read. A
// connection kept alive after a static reply waits a moment on its thread
// for its next head, and then goes back to the event loop for it; otherwise
// the thread ends TLS with a close_notify and the session goes, which closes
// the connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "https/body_budget.h"
#include "https/http_message.h"
#include "runtime/guess_throttle.h"
#include "transport/connection.h"

namespace runtime { class Config; class MemFile; }

namespace https {

class Session : public transport::Connection {
public:
    // Settings that bound a connection, with their defaults.
    static constexpr const char* io_timeout_key = "general.session_io_timeout_ms";
    static constexpr uint64_t default_io_timeout_ms = 10000;
    // How long a connection kept alive waits on its thread for the next
    // request before it goes back to the event loop (0: at once).
    static constexpr const char* keep_on_thread_key = "general.keep_alive_thread_wait_ms";
    static constexpr uint64_t default_keep_on_thread_ms = 20;
    // Longest wait for the peer's close_notify at the end of a connection.
    static constexpr uint64_t close_wait_ms = 500;
    static constexpr const char* max_body_key = "general.max_body_size";
    static constexpr uint64_t default_max_body_size = 64ull << 20;
    // Header lines of every static file reply (content policy, no sniffing).
    static const char* const static_security_headers;
    // One request, head and body, must arrive within this time (0: no limit).
    static constexpr const char* request_timeout_key = "general.request_timeout_ms";
    static constexpr uint64_t default_request_timeout_ms = 60000;
    // A wrong password or passphrase is answered after this pause at the
    // least (see guesses()).
    static constexpr const char* refusal_delay_key = "general.refusal_delay_ms";
    static constexpr uint64_t default_refusal_delay_ms = 1000;
    // The body ceiling of a request whose sender has not shown who it is.
    static constexpr uint64_t guest_body_ceiling = 64ull << 10;
    // The body ceiling of a route that carries form fields.
    static constexpr uint64_t form_body_ceiling = 1ull << 20;
    // All bodies in flight together, and how long a body waits for room.
    static constexpr const char* body_budget_key = "general.body_budget_size";
    static constexpr uint64_t default_body_budget = 256ull << 20;
    static constexpr std::chrono::milliseconds body_budget_wait{2000};

    // static_files: the archive served after "general.www" (the console's
    // web archive); a program without one passes none, and every archive
    // lookup misses.
    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
            const runtime::MemFile* static_files);
    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config)
        : Session(io, context, config, nullptr)
    {
    }
    ~Session() override;

    // The program's request handler. Returns the bytes it wrote as one
    // complete reply, or 0 (having written nothing) to leave the request to
    // the static files. This one leaves every request to them.
    virtual uint64_t handle_request(int gzip_accepted);

    // The largest body that the request with this head may send, decided
    // before any of the body is read. This one allows "general.max_body_size"
    // to everyone; a program whose callers prove who they are in the head
    // lowers it for those that do not.
    virtual uint64_t body_ceiling(const HttpMessage& head);

    // Whom a body of bytes with this head is counted against in the
    // program's body budget: here the sender's address.
    virtual BodyBudget::Claim body_claim(const HttpMessage& head, uint64_t bytes);

    // Header lines, each ending in CR LF, that every reply of this program
    // carries; none here.
    virtual std::string reply_headers() const;
    // The whole reply to a request whose body found no room in the
    // program's budget; "" (this one) ends the connection unanswered.
    virtual std::string busy_reply(const HttpMessage& head) const;

    // Sessions that exist right now (created and not yet deleted).
    static int live_sessions() { return live_.load(); }

protected:
    // Writes text to the connection with one write; returns its byte count.
    // Throws (text beginning "write") when the write fails or stalls.
    uint64_t write(std::string_view text);
    // head (a status line and header lines) with reply_headers() put right
    // after its status line.
    std::string with_reply_headers(const std::string& head) const;
    // The head of a 200 reply of a JSON body of length bytes: headers (lines
    // ending in CR LF) after its type, then the gzip coding when compressed.
    static std::string json_head(std::size_t length, const std::string& headers, bool gzip);
    // "general.max_body_size".
    uint64_t max_body() const { return max_body_; }
    // The program's budget of bodies in flight ("general.body_budget_size").
    BodyBudget& body_budget() const;
    // The ceiling for a sender that has not proved who it is, and for one
    // that has, on a route of form fields.
    uint64_t guest_ceiling() const;
    uint64_t form_ceiling() const;
    // True when the request with this head carries a password or passphrase
    // to check (its turn is then taken before the connection gets a thread);
    // none here.
    virtual bool carries_secret(const HttpMessage& head) const;
    // The program's throttle of passwords and passphrases (the registry's,
    // else one made on first use from "general.refusal_delay_ms": a refusal
    // comes that late at the least, and an address's first wait after its
    // free failures is as long; 0 throttles nothing).
    runtime::GuessThrottle* guess_throttle() const override;
    static runtime::GuessThrottle::Limits guess_limits(uint64_t refusal_delay_ms);

    runtime::Config* config;
    HttpMessage request;

private:
    Timing opening_timing(bool first) const override;
    // The head, and a body that anyone may send.
    std::size_t opening_wanted(const std::string& data) override;
    bool opening_has_secret(const std::string& opening) override;
    bool serve(std::string opening) override;
    void handshake_done() override;
    void bytes_came(const std::string& data, std::size_t n) override;
    void opening_failed(const std::string& reason, bool peer_spoke) override;
    std::chrono::milliseconds close_wait() const override;
    std::chrono::milliseconds keep_on_thread() const override;

    // The "Content-Length" of head when it is a body anyone may send, else 0.
    std::size_t small_body(const HttpMessage& head) const;
    bool respond();
    void serve_static(int gzip_accepted);
    bool find_on_disk(const std::string& www, std::string& full, std::string& resolved) const;
    void send_file(const std::string& body, const std::string& type, bool compressed);
    std::size_t read_into(std::string& data, std::size_t max);
    // The next request has to be in within the request time-out from now.
    void start_request_clock();
    // No read waits past the request's deadline, nor past due.
    void bound_reads(transport::DeadlineSocket::clock::time_point due);

    const runtime::MemFile* static_files_;
    uint64_t io_timeout_ms_;
    uint64_t max_body_;
    uint64_t request_timeout_ms_;
    uint64_t refusal_delay_ms_;
    uint64_t keep_on_thread_ms_;
    // Of the opening being read: the end of its head once it is in, and the
    // body bytes that came with the head.
    std::size_t head_end_ = 0;
    std::size_t body_held_ = 0;
    std::size_t body_wanted_ = 0;
    // When the request being read must be in (time_point::max() for never).
    transport::DeadlineSocket::clock::time_point request_deadline_ =
        transport::DeadlineSocket::clock::time_point::max();
    bool secret_ = false;

    static std::atomic<int> live_;
};

}  // namespace https
