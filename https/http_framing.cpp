/*
 * Reads HTTP requests off one connection and hands each to a responder: the head is read until
 * complete and parsed, a body named by Content-Length is checked against a ceiling and an optional
 * admit callback, read at a minimum pace, and split into fields for a POST. After each reply the
 * served bytes leave data_, and requests already buffered behind it are served before run returns.
 * Request text sent to the trace log has credentials masked first.
 */
#include "https/http_framing.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/log_line.h"
#include "runtime/logger.h"
#include "runtime/messages.h"

namespace https {

const char* const credential_mask = "*****";

namespace {

const char* const masked_headers[] = {"X-zovagent-passphrase", "X-quorserver-server-session_id",
                                      "Cookie"};
const char* const masked_fields[] = {"password", "passphrase", "p"};

bool same_ignoring_case(const std::string& text, std::size_t from, std::size_t to,
                        const char* name)
{
    std::size_t i = from;
    for (; i < to && *name; ++i, ++name) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(*name)))
            return false;
    }
    return i == to && *name == '\0';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when text[from, stop) is a header line of a credential; colon is then
// the position of its ':'.
bool credential_header(const std::string& text, std::size_t from, std::size_t stop,
                       std::size_t& colon)
{
    // The first ':' is searched for through the rest of the text; one at or past stop lies on a
    // later line, so this line is no credential.
    colon = text.find(':', from);
    if (colon == std::string::npos || colon >= stop)
        return false;
    std::size_t a = from, b = colon;
    while (a < b && is_blank(text[a]))
        ++a;
    while (b > a && is_blank(text[b - 1]))
        --b;
    for (const char* name : masked_headers) {
        if (same_ignoring_case(text, a, b, name))
            return true;
    }
    return false;
}

bool field_boundary(char c) { return c == '&' || c == '?' || c == ' ' || c == '\t'; }

// Copies text[from, stop) to out with the values of credential fields masked.
void mask_fields(const std::string& text, std::size_t from, std::size_t stop, std::string& out)
{
    std::size_t j = from;
    while (j < stop) {
        bool masked = false;
        // A field name counts only at the line's start or after a boundary, so in "&pp=1" neither
        // 'p' starts the field p and nothing is masked.
        if (j == from || field_boundary(text[j - 1])) {
            for (const char* name : masked_fields) {
                std::size_t n = std::char_traits<char>::length(name);
                // j + n < stop keeps the '=' inside the line; the value runs to the next '&',
                // blank or line end: "?user=a&p=x HTTP/1.1" becomes "?user=a&p=***** HTTP/1.1".
                if (j + n < stop && text.compare(j, n, name) == 0 && text[j + n] == '=') {
                    out.append(name, n).append("=").append(credential_mask);
                    j += n + 1;
                    while (j < stop && text[j] != '&' && !is_blank(text[j]))
                        ++j;
                    masked = true;
                    break;
                }
            }
        }
        if (!masked)
            out.push_back(text[j++]);
    }
}

}  // namespace

std::string mask_credentials(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t eol = text.find('\n', i);
        // end includes the newline and stop leaves off "\r\n", so the line ending is copied
        // unchanged after the masked line.
        std::size_t end = eol == std::string::npos ? text.size() : eol + 1;
        std::size_t stop = eol == std::string::npos ? text.size() : eol;
        if (stop > i && text[stop - 1] == '\r')
            --stop;
        std::size_t colon = 0;
        if (credential_header(text, i, stop, colon)) {
            // A credential header keeps its name and colon and loses its whole value: "Cookie:
            // a=b\r\n" becomes "Cookie: *****\r\n".
            out.append(text, i, colon + 1 - i).append(" ").append(credential_mask);
            out.append(text, stop, end - stop);
        } else {
            mask_fields(text, i, stop, out);
            out.append(text, stop, end - stop);
        }
        i = end;
    }
    return out;
}

std::string loggable_request(const std::string& text)
{
    return runtime::LogLine::escaped(mask_credentials(text));
}

uint64_t request_content_length(const std::string& value, uint64_t ceiling)
{
    const std::optional<uint64_t> n = HttpMessage::length_value(value);
    // An unreadable value, or one above max_request_length, is a bad request; a valid length above
    // only this request's ceiling raises a plain runtime_error. Messages keep 40 characters of the
    // value.
    if (!n || *n > max_request_length)
        throw BadRequest("request refused: invalid Content-Length: " + value.substr(0, 40));
    if (*n > ceiling)
        throw std::runtime_error("Content-Length above the limit: " + value.substr(0, 40));
    return *n;
}

HttpFraming::HttpFraming(Reader reader, runtime::Logger& log, Ceiling ceiling)
    : reader_(std::move(reader)), log_(log), ceiling_(std::move(ceiling))
{
}

HttpFraming::HttpFraming(Reader reader, runtime::Logger& log, uint64_t max_body)
    : HttpFraming(std::move(reader), log, [max_body](const HttpMessage&) { return max_body; })
{
}

void HttpFraming::complete_head()
{
    // Stops at a complete head or after max_head_reads reads; a head still incomplete then is
    // reported by run as need_more.
    for (int reads = 0; reads < max_head_reads && !HttpMessage::head_ended(data_, 0); ++reads) {
        reader_(data_, read_size);
        if (log_.level() >= 5)
            log_.trace(runtime::msg::request_again_traced + loggable_request(data_));
    }
}

void HttpFraming::read_body_bytes(std::size_t count, bool keep)
{
    const auto started = clock_();
    std::string scratch;
    std::size_t got = 0;
    while (got < count) {
        // By due the sender must have sent more than got, or it is below the floor.
        const auto due = started + floor_grace + std::chrono::milliseconds(got * 1000 / floor_rate);
        if (clock_() > due)
            throw std::runtime_error(runtime::msg::body_too_slow);
        pace_(due);
        const std::size_t want = std::min(count - got, read_size);
        try {
            if (keep) {
                got += reader_(data_, want);
            } else {
                scratch.clear();
                got += reader_(scratch, want);
            }
        } catch (const std::exception&) {
            // A read that fails once the deadline has passed is reported as too slow; other
            // failures are rethrown unchanged.
            if (clock_() >= due)
                throw std::runtime_error(runtime::msg::body_too_slow);
            throw;
        }
    }
}

std::size_t HttpFraming::read_body(HttpMessage& request, std::size_t head_end)
{
    // Any request that names a length has its body taken off the connection,
    // so that a body is never read as a request of its own; only a POST's
    // body is form fields.
    const std::string length = request.header("Content-Length");
    const bool post = request.method == "POST";
    if (!post && length.empty())
        return head_end;
    const uint64_t len = request_content_length(length, ceiling_(request));
    if (admit_ && !admit_(request, len, grant_)) {
        // The rest of a refused body is read and dropped, without being kept, before BodyRefused
        // is thrown.
        discard_body(head_end, static_cast<std::size_t>(len));
        throw BodyRefused("no room for a body of " + std::to_string(len) + " bytes");
    }
    const std::size_t w = head_end;
    const std::size_t held = data_.size() - w;
    if (held < len) {
        // A body with room granted gets its whole buffer at once: growing it
        // would copy it, and hold two copies for a moment. Pages that are
        // never written cost nothing.
        const std::size_t target = w + static_cast<std::size_t>(len);
        // Without a grant the reservation reaches at most 1 MiB past the current size: 4000 bytes
        // held toward a 10 MiB body reserve 4000 + 1 MiB, and the string grows further as it
        // reads.
        data_.reserve(grant_.bytes() > 0 ? target : std::min<std::size_t>(target, data_.size() + (std::size_t(1) << 20)));
        read_body_bytes(static_cast<std::size_t>(len) - held, true);
        const char* const line = held == 0 ? runtime::msg::body_due : runtime::msg::chunk_due;
        log_.debug(line + std::to_string(len - held));
        if (log_.level() >= 5)
            log_.trace(line + loggable_request(data_.substr(w, len)));
    } else if (held == 0) {
        log_.debug(runtime::msg::body_due + std::to_string(len));
    }
    // A non-POST body stays in data_; returning its end lets run erase it together with the head.
    if (!post)
        return w + len;
    // The body leaves data_ for the request's fields in its own buffer when
    // nothing follows it there.
    std::string body;
    // When the body ends the buffer, the buffer itself becomes body and only the head's w bytes
    // are copied back, instead of copying a possibly large body.
    if (data_.size() == w + len) {
        body = std::move(data_);
        data_.assign(body, 0, w);
        body.erase(0, w);
    } else {
        body.assign(data_, w, len);
        data_.erase(w, len);
    }
    request.parse_params(std::move(body));
    return w;
}

void HttpFraming::discard_body(std::size_t head_end, std::size_t len)
{
    const std::size_t held = data_.size() - head_end;
    if (held < len)
        read_body_bytes(len - held, false);
}

void HttpFraming::let_go(HttpMessage& request)
{
    request.reset();
    // A buffer grown for a large body goes back to the heap once at most read_size bytes remain in
    // it.
    if (data_.capacity() > 4 * read_size && data_.size() <= read_size)
        data_.shrink_to_fit();
    grant_ = BodyBudget::Grant();
}

void HttpFraming::log_keep_alive()
{
    const std::size_t chunk = data_.size();
    log_.debug(runtime::msg::next_chunk + std::to_string(chunk));
    if (log_.level() >= 5)
        log_.trace(runtime::msg::next_chunk + loggable_request(data_));
}

bool HttpFraming::run(const std::string& first, HttpMessage& request, const Responder& respond)
{
    data_ = first;
    if (log_.level() >= 5)
        log_.trace(runtime::msg::request_traced + loggable_request(data_));
    for (;;) {
        complete_head();
        request.reset();
        const HttpMessage::Parsed parsed = request.parse(data_, 0);
        log_.debug(runtime::msg::head_parsed + std::to_string(parsed.end) + runtime::msg::bytes_word);
        if (log_.level() >= 5)
            log_.trace(runtime::msg::uri_traced + loggable_request(request.path));
        if (parsed.outcome == HttpMessage::Outcome::need_more)
            throw std::runtime_error("incomplete request head");
        if (parsed.outcome == HttpMessage::Outcome::malformed)
            throw BadRequest("request refused: " + request.fault);
        const std::size_t next = read_body(request, static_cast<std::size_t>(parsed.end));
        const bool static_reply = respond(request);
        // Connection is matched as a case-sensitive substring, and only when respond returned
        // true.
        const bool keep_alive =
            static_reply && request.header("Connection").find("keep-alive") != std::string::npos;
        // What has been served goes; what follows is the next request.
        data_.erase(0, next);
        // let_go runs after the erase, so its shrink test sees only the bytes left for later
        // requests.
        let_go(request);
        if (keep_alive) {
            log_.debug(runtime::msg::keep_alive);
            // Requests that already wait behind this one are served before
            // anything more is read; dropping them would leave their client
            // waiting.
            if (data_.empty())
                return true;
            log_keep_alive();
        } else if (data_.empty()) {
            return false;
        }
    }
}

}  // namespace https
