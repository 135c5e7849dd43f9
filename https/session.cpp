/*
 * Serves one HTTPS connection for a program that derives its own handler. On the event loop,
 * opening_wanted counts the bytes still missing from the request head and any small body, and
 * stores head_end_, body_held_, body_wanted_ and secret_ until empty data starts a new opening. On
 * the connection thread, serve runs HttpFraming over read_into. It admits bodies through the
 * program's BodyBudget and bounds reads by request_deadline_. It calls respond once per request,
 * and respond tries handle_request first and then serve_static. serve_static looks in the
 * "general.www" folder, then in the archive, and otherwise answers 404. Framing and budget
 * failures are caught in serve and become a busy reply, a 400 or only a log line.
 */
#include "https/session.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "https/http_framing.h"
#include "https/mime_types.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/log_line.h"
#include "runtime/memfile.h"
#include "runtime/messages.h"
#include "runtime/path_inside.h"
#include "runtime/read_whole_file.h"

namespace https {

namespace fs = std::filesystem;

// Counts sessions in existence: the constructor raises it, the destructor lowers it, and
// live_sessions reads it from any thread.
std::atomic<int> Session::live_{0};

// Every file served from the web folder or archive: its scripts, styles,
// fonts and images come from this server only (no inline script or style,
// no eval), nothing may frame it, and types are taken as sent.
const char* const Session::static_security_headers =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";

namespace {

// The largest file served from the static folder.
constexpr std::size_t max_static_file = 256u << 20;

// The body is exactly 42 bytes, matching its Content-Length; with_reply_headers adds the program's
// lines after the status line before sending.
const char* const not_found_reply =
    "HTTP/1.1 404 OK\r\nContent-Length: 42\r\n\r\nThe requested resource could not be found.";
// Carries no body and asks the client to close, because serve goes on to close TLS after a bad
// request.
const char* const bad_request_reply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Each non-overlapping match of from, left to right, becomes to.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to)
{
    // Example: replace_all("///", "//", "/") matches at 0, emits "/", resumes at 2, finds no
    // further match and appends the last "/", giving "//".
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
        std::size_t at = text.find(from, i);
        if (at == std::string::npos)
            break;
        out.append(text, i, at - i).append(to);
        i = at + from.size();
    }
    out.append(text, i, std::string::npos);
    return out;
}

// The text from its last '.' on; "" without one.
std::string extension_of(const std::string& name)
{
    // Example: "index.html" gives ".html"; "README" gives "", which mime_type then receives.
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Characters of a UTF-8 text (bytes that do not continue a character).
std::size_t character_count(const std::string& text)
{
    // Continuation bytes have the form 10xxxxxx, so two-byte "é" (C3 A9) adds 1 and ASCII bytes
    // add 1 each.
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// weakly_canonical also resolves symlinks, so a link that points outside folder fails the check;
// any filesystem error returns false.
bool resolves_inside(const fs::path& folder, const std::string& path, fs::path& resolved)
{
    std::error_code ec;
    resolved = fs::weakly_canonical(path, ec);
    return !ec && runtime::path_inside(folder, resolved);
}

}  // namespace

// Each setting is read once here, so a later change to the configuration does not reach an
// existing session.
Session::Session(boost::asio::io_context& io_context, boost::asio::ssl::context& context,
                 runtime::Config* configuration, const runtime::MemFile* static_files)
    : transport::Connection(io_context, context),
      config(configuration),
      static_files_(static_files),
      io_timeout_ms_(configuration->number<uint64_t>(io_timeout_key, default_io_timeout_ms)),
      max_body_(configuration->number<uint64_t>(max_body_key, default_max_body_size)),
      request_timeout_ms_(
          configuration->number<uint64_t>(request_timeout_key, default_request_timeout_ms)),
      refusal_delay_ms_(configuration->number<uint64_t>(refusal_delay_key, default_refusal_delay_ms)),
      keep_on_thread_ms_(configuration->number<uint64_t>(keep_on_thread_key, default_keep_on_thread_ms))
{
    ++live_;
}

Session::~Session()
{
    // The socket is closed before the live count drops, so live_sessions still includes a session
    // that is closing.
    close_socket(config->logger, listener_running());
    --live_;
}

uint64_t Session::handle_request(int)
{
    // Returning 0 means respond falls through to serve_static for every request.
    return 0;
}

uint64_t Session::body_ceiling(const HttpMessage&)
{
    return max_body_;
}

std::string Session::reply_headers() const
{
    return "";
}

std::string Session::json_head(std::size_t length, const std::string& headers, bool gzip)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: application/json\r\n" +
           headers + (gzip ? "Content-Encoding: gzip\r\n\r\n" : "\r\n");
}

std::string Session::with_reply_headers(const std::string& head) const
{
    // Example: "HTTP/1.1 404 OK\r\nContent-Length: 42..." receives reply_headers() right after the
    // first CR LF. A head without CR LF is returned unchanged.
    const std::size_t line_end = head.find("\r\n");
    if (line_end == std::string::npos)
        return head;
    std::string out = head;
    out.insert(line_end + 2, reply_headers());
    return out;
}

uint64_t Session::guest_ceiling() const
{
    // With the defaults (64 MiB and 64 KiB) this is 64 KiB; a "general.max_body_size" of 10000
    // lowers it to 10000.
    return std::min(max_body_, guest_body_ceiling);
}

uint64_t Session::form_ceiling() const
{
    return std::min(max_body_, form_body_ceiling);
}

std::string Session::busy_reply(const HttpMessage&) const
{
    return "";
}

runtime::GuessThrottle::Limits Session::guess_limits(uint64_t refusal_delay_ms)
{
    // A delay of 1000 sets both the first delay and the minimum refusal to 1 s; the other fields
    // keep the defaults of Limits.
    if (refusal_delay_ms == 0)
        return runtime::GuessThrottle::unthrottled();
    runtime::GuessThrottle::Limits limits;
    limits.first_delay = std::chrono::milliseconds(refusal_delay_ms);
    limits.min_refusal = std::chrono::milliseconds(refusal_delay_ms);
    return limits;
}

bool Session::carries_secret(const HttpMessage&) const
{
    return false;
}

runtime::GuessThrottle* Session::guess_throttle() const
{
    return &runtime::GuessThrottle::of(config->registry, guess_limits(refusal_delay_ms_));
}

bool Session::opening_has_secret(const std::string&)
{
    // Ignores its argument: secret_ was set by opening_wanted when it parsed this opening's head.
    return secret_;
}

void Session::start_request_clock()
{
    // A request time-out of 0 leaves the deadline at time_point::max(), so only the per-wait
    // time-out applies.
    request_deadline_ = transport::DeadlineSocket::clock::time_point::max();
    if (request_timeout_ms_ > 0)
        request_deadline_ = transport::DeadlineSocket::clock::now() + std::chrono::milliseconds(request_timeout_ms_);
    stream.next_layer().set_deadline(request_deadline_);
}

void Session::bound_reads(transport::DeadlineSocket::clock::time_point due)
{
    // The earlier of the two wins: with the request deadline at max(), due alone bounds the read.
    stream.next_layer().set_deadline(std::min(request_deadline_, due));
}

BodyBudget& Session::body_budget() const
{
    // The setting is read on every call, and the budget comes from BodyBudget::program, so
    // sessions share it rather than each holding its own.
    return BodyBudget::program(config->number<uint64_t>(body_budget_key, default_body_budget), body_budget_wait);
}

BodyBudget::Claim Session::body_claim(const HttpMessage&, uint64_t bytes)
{
    // Only bytes and the peer address are filled; session and agent_push keep their defaults, so
    // senders are told apart by address alone.
    BodyBudget::Claim claim;
    claim.bytes = bytes;
    claim.address = peer_address();
    return claim;
}

transport::Connection::Timing Session::opening_timing(bool first) const
{
    // The handshake and the first read share one bound from the accept: the
    // smaller of the per-wait time-out and the request time-out. A kept
    // connection waits for its next head like any read.
    Timing timing;
    timing.whole = std::chrono::milliseconds(request_timeout_ms_);
    timing.each_wait = std::chrono::milliseconds(io_timeout_ms_);
    if (first) {
        // Example: io 10000 and request 60000 give 10 s; io 0 and request 5000 give 5 s; request 0
        // leaves the io time-out.
        uint64_t start_limit_ms = io_timeout_ms_;
        if (request_timeout_ms_ > 0 && (start_limit_ms == 0 || request_timeout_ms_ < start_limit_ms))
            start_limit_ms = request_timeout_ms_;
        timing.first_bytes = std::chrono::milliseconds(start_limit_ms);
    }
    return timing;
}

std::size_t Session::opening_wanted(const std::string& data)
{
    // Empty data marks the start of a new opening, so the state of the previous opening must not
    // carry over.
    if (data.empty()) {
        head_end_ = 0;
        secret_ = false;
    }
    if (head_end_ == 0) {
        if (!HttpMessage::head_ended(data, 0)) {
            // Each read asks for read_size more bytes, and a head still open after max_head_reads
            // reads ends the opening with an error.
            if (opening_reads() > static_cast<std::size_t>(HttpFraming::max_head_reads))
                throw std::runtime_error("incomplete request head");
            return HttpFraming::read_size;
        }
        HttpMessage head;
        const HttpMessage::Parsed parsed = head.parse(data, 0);
        if (parsed.outcome != HttpMessage::Outcome::complete)
            return 0;   // refused on the thread, where every refusal is
        // body_held_ counts the bytes that arrived beyond the head in the read that completed it;
        // it is not updated by later reads.
        head_end_ = static_cast<std::size_t>(parsed.end);
        body_held_ = data.size() - head_end_;
        body_wanted_ = small_body(head);
        secret_ = carries_secret(head);
    }
    // A body small enough for anyone is read here too; a larger one is the
    // thread's to judge.
    const std::size_t end = head_end_ + body_wanted_;
    // Example: head ends at 300, Content-Length 1000, 500 bytes in hand: 800 more are asked for.
    // With Content-Length 100000, over the guest ceiling, body_wanted_ is 0 and the thread reads
    // the body.
    if (end > data.size())
        return end - data.size();
    if (body_wanted_ > body_held_) {
        config->logger.debug((body_held_ == 0 ? runtime::msg::body_due : runtime::msg::chunk_due) +
                             std::to_string(body_wanted_ - body_held_));
    }
    return 0;
}

std::size_t Session::small_body(const HttpMessage& head) const
{
    // Returning 0 for a large body leaves it to HttpFraming on the thread, where body_ceiling and
    // the budget judge it.
    const uint64_t body = head.content_length();
    return body > guest_ceiling() ? 0 : static_cast<std::size_t>(body);
}

void Session::handshake_done()
{
    const std::string peer = peer_address();
    if (!peer.empty())
        config->logger.debug(runtime::msg::connection_handshake + peer);
}

void Session::bytes_came(const std::string& data, std::size_t n)
{
    // Only the first read of the first opening is logged at debug level; later reads are traced at
    // level 5 and above, and only while the head is still incomplete.
    if (opening_reads() > 1 || !first_opening()) {
        if (head_end_ == 0 && config->logger.level() >= 5)
            config->logger.trace(runtime::msg::request_again_traced + loggable_request(data));
        return;
    }
    const std::string peer = peer_address();
    if (!peer.empty())
        config->logger.debug(runtime::msg::thread_got + std::to_string(n) + runtime::msg::bytes_from + peer);
    else
        config->logger.error(runtime::msg::thread_peer_unknown);
}

void Session::opening_failed(const std::string& reason, bool peer_spoke)
{
    // A connection that never said anything just goes.
    if (peer_spoke)
        config->logger.error(runtime::msg::session_error + runtime::LogLine::escaped(reason));
}

std::chrono::milliseconds Session::close_wait() const
{
    return std::chrono::milliseconds(close_wait_ms);
}

std::chrono::milliseconds Session::keep_on_thread() const
{
    return std::chrono::milliseconds(keep_on_thread_ms_);
}

std::size_t Session::read_into(std::string& data, std::size_t max)
{
    // Example: data holds 100 bytes and max is 4096, so data grows to 4196; a read of 300 shrinks
    // it to 400. If the read throws, data goes back to 100 bytes.
    const std::size_t old = data.size();
    data.resize(old + max);
    std::size_t n = 0;
    try {
        n = stream.read_some(boost::asio::buffer(&data[old], max));
    } catch (...) {
        data.resize(old);
        throw;
    }
    data.resize(old + n);
    // Throwing on 0 keeps a framing loop from spinning on a read that returned nothing.
    if (n == 0)
        throw std::runtime_error("read_some: no data");
    return n;
}

bool Session::serve(std::string opening)
{
    transport::DeadlineSocket& socket = stream.next_layer();
    socket.set_timeout(io_timeout_ms_);
    bool kept = false;
    try {
        HttpFraming framing([this](std::string& data, std::size_t max) { return read_into(data, max); },
                            config->logger,
                            [this](const HttpMessage& head) { return body_ceiling(head); });
        BodyBudget& budget = body_budget();
        // The budget reference outlives the lambda, since BodyBudget::program hands back a budget
        // that is not owned by this call.
        framing.set_admit([this, &budget](const HttpMessage& head, uint64_t bytes, BodyBudget::Grant& grant) {
            return budget.reserve(body_claim(head, bytes), grant);
        });
        framing.set_pace([] { return transport::DeadlineSocket::clock::now(); },
                         [this](transport::DeadlineSocket::clock::time_point due) { bound_reads(due); });
        // What the request still needs (a larger body) is bound by what is
        // left of its time.
        request_deadline_ = transport::DeadlineSocket::clock::time_point::max();
        // The deadline counts from when the opening started, so time spent on the event loop
        // counts against the same request time-out.
        if (request_timeout_ms_ > 0)
            request_deadline_ = opening_started() + std::chrono::milliseconds(request_timeout_ms_);
        socket.set_deadline(request_deadline_);
        // The callback returns whether the reply was a static file (true) or was written by
        // handle_request (false), and resets the clock for the next request.
        kept = framing.run(opening, request, [this](HttpMessage&) {
            // The request is in: the answer is bounded by the per-wait
            // time-out only, and the clock starts again for the next request.
            stream.next_layer().clear_deadline();
            const bool static_reply = respond();
            start_request_clock();
            return static_reply;
        });
    } catch (const BodyRefused& e) {
        config->logger.warning(runtime::msg::session_error + runtime::LogLine::escaped(e.what()));
        // An empty busy_reply writes nothing; write errors here are ignored because the connection
        // is closed right after.
        const std::string reply = busy_reply(request);
        boost::system::error_code ignored;
        if (!reply.empty())
            boost::asio::write(stream, boost::asio::buffer(reply), ignored);
    } catch (const BadRequest& e) {
        config->logger.error(runtime::msg::session_error + runtime::LogLine::escaped(e.what()));
        boost::system::error_code ignored;
        const std::string reply = with_reply_headers(bad_request_reply);
        boost::asio::write(stream, boost::asio::buffer(reply), ignored);
    } catch (const std::exception& e) {
        config->logger.error(runtime::msg::session_error + runtime::LogLine::escaped(e.what()));
    }
    // Only a connection framing did not keep is shut with close_notify, waiting up to
    // close_wait_ms for the peer's.
    if (!kept)
        transport::close_tls(stream, close_wait_ms);
    return kept;
}

bool Session::respond()
{
    // This is 1 when the header contains "gzip" anywhere in its value, with no parsing of the
    // listed codings.
    const int gzip_accepted = request.header("Accept-Encoding").find("gzip") != std::string::npos;
    config->logger.debug(runtime::msg::compression_flag + std::string(gzip_accepted ? "1" : "0"));
    if (handle_request(gzip_accepted) != 0) {
        config->logger.debug(runtime::msg::request_handled);
        return false;
    }
    serve_static(gzip_accepted);
    return true;
}

uint64_t Session::write(std::string_view text)
{
    return boost::asio::write(stream, boost::asio::buffer(text.data(), text.size()));
}

bool Session::find_on_disk(const std::string& www, std::string& full, std::string& resolved) const
{
    // An embedded NUL would cut the path short in the filesystem calls, so such a name is refused
    // outright.
    if (full.find('\0') != std::string::npos)
        return false;
    std::error_code ec;
    const fs::path folder = fs::canonical(www, ec);
    if (ec)
        return false;
    fs::path path;
    if (!resolves_inside(folder, full, path))
        return false;
    // full is changed in place to name the default file, so the caller takes the extension of that
    // file, not of the folder.
    if (fs::is_directory(path, ec)) {
        full += "/" + config->settings.get<std::string>("general.default_www_file");
        if (!resolves_inside(folder, full, path))
            return false;
    }
    // Anything other than a regular file, such as a device or a missing target, counts as not
    // found.
    if (!fs::is_regular_file(path, ec))
        return false;
    resolved = path.string();
    return true;
}

void Session::send_file(const std::string& body, const std::string& type, bool compressed)
{
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty())
        reply += "Content-Type: " + type + "\r\n";
    reply += static_security_headers;
    reply += reply_headers();
    reply += compressed ? "Content-Encoding: gzip\r\n\r\n" : "\r\n";
    // Reserving first means appending the body does not reallocate; the whole reply then goes out
    // in one write.
    reply.reserve(reply.size() + body.size());
    reply += body;
    write(reply);
}

void Session::serve_static(int gzip_accepted)
{
    const auto& settings = config->settings;
    std::string name = request.path;
    // Only the exact path "/" is mapped to the default file; other folders are handled by
    // find_on_disk.
    if (name == "/")
        name = "/" + settings.get<std::string>("general.default_www_file");
    config->logger.debug(runtime::msg::file_requested + runtime::LogLine::escaped(mask_credentials(name)));

    const std::string www = settings.get<std::string>("general.www", "");
    // A "general.www" of "none" skips the disk and goes straight to the archive.
    if (www != "none") {
        // One pass of each replacement: "/a/../b" becomes "/a/./b", and "//x" becomes "/x".
        const std::string p = replace_all(replace_all(name, "//", "/"), "..", ".");
        std::string full = www + "/" + p;
        config->logger.debug(runtime::msg::file_on_disk + runtime::LogLine::escaped(mask_credentials(full)));
        std::string resolved;
        if (find_on_disk(www, full, resolved)) {
            const std::string type = mime_type(settings.get_child("mime"), extension_of(full));
            const bool compressed = gzip_accepted == 1 && character_count(full) >= 200;
            send_file(compressed ? runtime::gzip_file(resolved, max_static_file) : runtime::read_whole_file(resolved, max_static_file), type, compressed);
            return;
        }
        config->logger.debug(runtime::msg::file_not_on_disk);
    }

    // The archive is searched under the request's name as received, without the replacements made
    // for the disk path.
    if (static_files_ && static_files_->exists(name)) {
        config->logger.debug(runtime::msg::file_in_archive + runtime::LogLine::escaped(mask_credentials(name)));
        const std::string type = mime_type(settings.get_child("mime"), extension_of(name));
        // A client that accepts gzip is sent the archive's raw entry marked with gzip coding; any
        // other client gets the decoded entry with no coding header.
        send_file(gzip_accepted ? static_files_->get_raw(name) : static_files_->get(name), type,
                  gzip_accepted == 1);
        return;
    }
    config->logger.debug(runtime::msg::file_not_in_archive);
    write(with_reply_headers(not_found_reply));
}

}  // namespace https
