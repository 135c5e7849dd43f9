#pragma once
// One connection to the zovnet daemon. The TLS handshake and the whole
// request frame are read on the event loop (see Connection); only then does
// the session get a thread, which checks the passphrase, hands the one
// request to the handler of its type ("test", "command" or "file", see
// RequestHandler) and lets the session go, which closes the connection.
//
// Bounds: the handshake and the whole request frame must come within
// start_timeout; a request frame longer than MessageFrame::max_request_length
// ends the session before its body is read; later reads and writes give up
// after "general.data_timeout_s" of silence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/message_frame.h"
#include "transport/connection.h"

namespace runtime { class Config; }

namespace net {

class Session : public transport::Connection {
public:
    static constexpr std::chrono::seconds start_timeout{15};

    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config);
    ~Session() override;

    // Sessions that exist right now (created and not yet deleted).
    static int live_sessions() { return live_.load(); }

private:
    Timing opening_timing(bool first) const override;
    // The length field, then the rest of the request frame.
    std::size_t opening_wanted(const std::string& data) override;
    // Every request frame carries the passphrase: it waits its turn.
    bool opening_has_secret(const std::string& opening) override;
    runtime::GuessThrottle* guess_throttle() const override;
    bool serve(std::string opening) override;
    void handshake_done() override;
    void opening_failed(const std::string& reason, bool peer_spoke) override;

    void serve_request(const std::string& frame);
    // Checks the request's passphrase in its turn; a wrong one, or one whose
    // turn was too far ahead, is answered with the refusal (false).
    bool admitted(const Tree& request);
    // Sends the end of our side and takes what the peer still sends for a
    // moment, so that closing does not reset the connection before the peer
    // has read our last frame.
    void linger();

    runtime::Config* config;
    uint64_t frame_length = 0;
    bool served_ = false;

    static std::atomic<int> live_;
};

}  // namespace net
