/*
 * Runs one daemon connection. The event loop reads the handshake and the request frame through the
 * opening_* hooks. Then serve() parses the frame, sets the data timeout, checks the passphrase and
 * hands the request to the handler its "type" selects. The destructor lingers after a served
 * request, closes the socket and lowers the static count of live sessions.
 */
#include "net/session.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

#include "net/command_request.h"
#include "net/file_request.h"
#include "net/messages.h"
#include "net/net_config.h"
#include "net/test_request.h"
#include "runtime/config.h"
#include "runtime/guess_throttle.h"
#include "runtime/log_line.h"
#include "runtime/messages.h"
#include "runtime/secret_match.h"

namespace asio = boost::asio;

namespace net {

std::atomic<int> Session::live_{0};

namespace {

// Used when the configuration has no data timeout; serve_request turns it into 120000 ms.
constexpr uint64_t default_data_timeout_s = 120;
// linger() stops at whichever comes first: 2000 ms overall, 200 ms with no data from the peer, or
// 64 MiB (64 << 20 bytes) drained.
constexpr std::chrono::milliseconds linger_time{2000};
constexpr std::chrono::milliseconds linger_idle{200};
constexpr uint64_t linger_bytes = 64ull << 20;

template <class Handler>
std::unique_ptr<RequestHandler> make(transport::TlsStream& stream, runtime::Config& config)
{
    return std::make_unique<Handler>(stream, config);
}

// Pairs a request "type" with a factory; make<Handler> builds each handler over the session's
// stream and config.
struct Route {
    const char* type;
    std::unique_ptr<RequestHandler> (*make)(transport::TlsStream&, runtime::Config&);
};

// Who serves a request of each "type"; the connection of any other type
// closes without a frame.
constexpr Route routes[] = {
    {"test", make<TestRequest>},
    {"command", make<CommandRequest>},
    {"file", make<FileRequest>},
};

}  // namespace

Session::Session(asio::io_context& io_context, asio::ssl::context& context, runtime::Config* configuration)
    : transport::Connection(io_context, context),
      config(configuration)
{
    ++live_;
}

Session::~Session()
{
    const bool logging = listener_running();
    // Only a session that reached serve() lingers; one that failed in the opening closes at once.
    if (served_ && stream.lowest_layer().is_open())
        linger();
    close_socket(config->logger, logging);
    --live_;
}

void Session::linger()
{
    const int fd = socket().native_handle();
    // If the half-close fails, linger returns at once and the destructor goes on to close the
    // socket.
    if (::shutdown(fd, SHUT_WR) != 0)
        return;
    const auto end = std::chrono::steady_clock::now() + linger_time;
    char sink[65536];
    uint64_t taken = 0;
    while (taken < linger_bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd pfd{fd, POLLIN, 0};
        // Each wait is the shorter of the time left and 200 ms; e.g. with 150 ms left it waits 150
        // ms.
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min(left, linger_idle).count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;   // the peer has been quiet for a while
        // Received bytes are discarded; MSG_DONTWAIT keeps a spurious wakeup from blocking, and
        // EAGAIN or EINTR go back to poll.
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        taken += static_cast<uint64_t>(n);
    }
}

transport::Connection::Timing Session::opening_timing(bool) const
{
    // The handshake and the whole request frame share the start deadline.
    Timing timing;
    timing.first_bytes = start_timeout;
    timing.whole = start_timeout;
    return timing;
}

// Given the bytes read so far, returns how many more to read: first the rest of the length field,
// then the rest of the frame; e.g. once the field is held and says 100, it asks for exactly 100
// body bytes.
std::size_t Session::opening_wanted(const std::string& data)
{
    if (data.size() < MessageFrame::length_size)
        return MessageFrame::length_size - data.size();
    frame_length = MessageFrame::get_length(reinterpret_cast<const unsigned char*>(data.data()));
    // Before the passphrase is checked a frame is small: nothing is read of
    // a longer one.
    if (frame_length > MessageFrame::max_request_length)
        throw FrameTooLong(frame_length);
    const uint64_t whole = MessageFrame::length_size + frame_length;
    return static_cast<std::size_t>(whole - data.size());
}

bool Session::opening_has_secret(const std::string&)
{
    return true;
}

runtime::GuessThrottle* Session::guess_throttle() const
{
    return &runtime::GuessThrottle::of(config->registry);
}

void Session::handshake_done()
{
    config->logger.debug(runtime::msg::connection_handshake + peer_address());
}

void Session::opening_failed(const std::string& reason, bool peer_spoke)
{
    if (peer_spoke)
        config->logger.error(runtime::msg::session_error + reason);
}

bool Session::serve(std::string opening)
{
    // Set before serving so that the destructor lingers even when the request fails.
    served_ = true;
    try {
        // The stored opening still starts with the length field; only the frame body is parsed.
        serve_request(opening.substr(MessageFrame::length_size));
    } catch (const std::exception& e) {
        config->logger.error(runtime::msg::session_error + runtime::LogLine::escaped(e.what()));
    }
    return false;
}

void Session::serve_request(const std::string& frame)
{
    Tree request;
    if (!MessageFrame::parse(frame, &request, MessageFrame::Utf8::checked))
        throw FrameParseError(frame);
    // set_timeout takes milliseconds: the default of 120 s becomes 120000.
    stream.next_layer().set_timeout(
        1000 * config->number<uint64_t>(NetConfig::data_timeout_key, default_data_timeout_s));
    if (!admitted(request))
        return;
    const std::string type = request.get<std::string>("type");
    for (const Route& route : routes) {
        if (type == route.type) {
            // The handler lives only for this call and is destroyed before serve_request returns.
            route.make(stream, *config)->serve(request);
            return;
        }
    }
}

bool Session::admitted(const Tree& request)
{
    const std::string sent = request.get<std::string>("passphrase");
    const std::string expected = config->settings.get<std::string>("general.passphrase");
    // secrets_match runs as the callback given to judge_secret, and judge_secret's result alone
    // decides admission.
    if (judge_secret([&sent, &expected] { return runtime::secrets_match(sent, expected); })) {
        config->logger.trace(msg::password_accepted);
        // A known peer leaves its address's count under the caps.
        signed_in();
        return true;
    }
    config->logger.trace(msg::password_not_accepted);
    Tree reply;
    reply.put("success", "false");
    reply.put("respond", msg::refused);
    write_frame(stream, reply);
    config->logger.warning(msg::refused);
    return false;
}

}  // namespace net
