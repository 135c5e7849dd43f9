#pragma once
// The request framing of the HTTP dialect that every connection thread
// speaks, apart from its socket: completing a head with further reads,
// reading a form body by "Content-Length", finding the next request in what
// has been read, and the read after a kept-alive reply. Also the masking of
// credentials in logged request text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "https/body_budget.h"
#include "https/http_message.h"

namespace runtime { class Logger; }

namespace https {

// What replaces a credential in a logged request text.
extern const char* const credential_mask;

// text with the values of the headers "X-zovagent-passphrase",
// "X-quorserver-server-session_id" and "Cookie" (names in any case) and of
// the form or query fields "password", "passphrase" and "p" replaced by
// credential_mask.
std::string mask_credentials(const std::string& text);

// A request head that must be refused (answered 400, then the connection
// closes).
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request whose body found no room: the body has been read and dropped,
// and the request is answered with the program's failure reply.
class BodyRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// text masked as mask_credentials does, with control characters escaped:
// request text fit for any log line.
std::string loggable_request(const std::string& text);

// The largest body a request may announce.
inline constexpr uint64_t max_request_length = 2147483647;

// A request's "Content-Length" value as a byte count, read by
// HttpMessage::length_value: "" is 0. A value that is not a count, or is
// above max_request_length, throws BadRequest; one above ceiling throws
// std::runtime_error.
uint64_t request_content_length(const std::string& value, uint64_t ceiling);

class HttpFraming {
public:
    static constexpr std::size_t read_size = 16384;
    static constexpr int max_head_reads = 10;

    // Appends what one read brings (1 to max bytes) to data and returns the
    // count; throws when the read fails, times out or the peer has gone.
    using Reader = std::function<std::size_t(std::string& data, std::size_t max)>;
    // Answers the request that has just been framed. True when the answer was
    // a static reply, after which the connection may be kept alive.
    using Responder = std::function<bool(HttpMessage& request)>;
    // The largest body that the request with this head may send; asked
    // before any of the body is read.
    using Ceiling = std::function<uint64_t(const HttpMessage& head)>;
    // Room for a body of this many bytes, asked once its length has passed
    // the ceiling and before any more of it is read: true with grant filled
    // (held until the request has been answered), false to refuse the body.
    using Admit = std::function<bool(const HttpMessage& head, uint64_t bytes, BodyBudget::Grant& grant)>;

    // A body must come at least floor_rate bytes a second once floor_grace
    // has passed since its first read began; one that trickles slower ends
    // the connection, so that a slow sender cannot hold room and a thread.
    static constexpr uint64_t floor_rate = 1024;
    static constexpr std::chrono::milliseconds floor_grace{2000};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Told before each read of a body by when it must bring bytes: the
    // caller bounds the read's wait by it.
    using Pace = std::function<void(std::chrono::steady_clock::time_point due)>;

    HttpFraming(Reader reader, runtime::Logger& log, Ceiling ceiling);
    HttpFraming(Reader reader, runtime::Logger& log, uint64_t max_body);

    void set_admit(Admit admit) { admit_ = std::move(admit); }
    // The clock of the floor rate (steady_clock by default) and the pace
    // (none by default).
    void set_pace(Clock clock, Pace pace)
    {
        clock_ = std::move(clock);
        pace_ = std::move(pace);
    }

    // The request loop of one connection: data starts as first; each request
    // is parsed into request, its body read by "Content-Length" (a POST's
    // body moved, not copied, into its parameters as form fields), and
    // respond called. Returns when
    // no further request is in data: true when the connection is kept alive
    // for a next request, which the caller then reads (first of its next
    // run), false when it ends. A head that never completes is never
    // answered: it throws, as do the reader, the body checks and respond; a
    // malformed head throws BadRequest, a body without room BodyRefused.
    // What a request held is let go once it has been answered.
    bool run(const std::string& first, HttpMessage& request, const Responder& respond);

    // The bytes received since the connection start or the last kept-alive
    // reply, less the POST bodies that went into parameters.
    const std::string& data() const { return data_; }

private:
    void complete_head();
    // Reads count bytes of a body into data_ (keep) or into nothing, held
    // to the floor rate.
    void read_body_bytes(std::size_t count, bool keep);
    std::size_t read_body(HttpMessage& request, std::size_t head_end);
    // Reads the part of a body of len bytes after head_end that has not
    // come yet, and keeps none of it.
    void discard_body(std::size_t head_end, std::size_t len);
    void let_go(HttpMessage& request);
    void log_keep_alive();

    Reader reader_;
    runtime::Logger& log_;
    Ceiling ceiling_;
    Admit admit_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    Pace pace_ = [](std::chrono::steady_clock::time_point) {};
    BodyBudget::Grant grant_;
    std::string data_;
};

}  // namespace https
