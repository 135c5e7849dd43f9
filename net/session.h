#pragma once
// One connection to the zovnet daemon. The session gets a thread of its own
// as soon as it is accepted: that thread makes the TLS handshake, reads the
// request, checks the passphrase, serves the one request ("test", "command"
// or "file") and deletes the session, which closes the connection. Until
// then it holds the connection's pass of the listener's LiveConnections.
//
// Bounds: the handshake and the whole request frame must come within
// start_timeout; a request frame longer than MessageFrame::max_request_length
// ends the session before anything is allocated; later reads and writes give
// up after "general.data_timeout_s" of silence.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "https/deadline_socket.h"
#include "https/live_connections.h"
#include "net/message_frame.h"

class Config;

namespace net {

class Session {
public:
    static constexpr std::chrono::seconds start_timeout{15};
    static constexpr const char* refusal_text = "Incorrect passphrase, connection refused";
    static constexpr const char* missing_folder_text = "Directory is not exist";
    // Largest test payload and longest wait of a speed test.
    static constexpr uint64_t max_test_payload = 128ull << 20;
    static constexpr int max_test_minutes = 1440;

    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, Config* config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    DeadlineSocket::socket_type& socket() { return stream.next_layer().socket(); }

    // Takes the accepted connection over: from here on the session deletes
    // itself. Starts the connection's thread, which gives pass back once
    // the session is deleted.
    void start(std::shared_ptr<LiveConnections::Pass> pass);
    // The connection thread's body; ends by deleting the session.
    void operator()();

    // Sessions that exist right now (created and not yet deleted).
    static int live_sessions() { return live_.load(); }

private:
    // The handshake and the read of the request frame's length, within the
    // start deadline; each false when it fails.
    bool handshake();
    bool read_request_length();
    void serve();
    void serve_test(const Tree& request, Tree& reply);
    void serve_command(Tree& request);
    void serve_file(Tree& request, Tree& reply);
    // Stores the announced size bytes of the block stream in temp and moves
    // it over target; false (error text in *error) when the transfer failed.
    bool receive_into(const std::string& temp, const std::string& target, uint64_t size,
                      int32_t level, uint64_t* wire_bytes, std::string* error);
    // The target of an empty file, created directly; the stream's end marker
    // is read all the same.
    bool receive_empty(const std::string& target, std::string* error);
    void send_output(const std::string& data, Tree& frame);
    std::string peer_address() const;
    // Sends the end of our side and takes what the peer still sends for a
    // moment, so that closing does not reset the connection before the peer
    // has read our last frame.
    void linger();

    Config* config;
    TlsStream stream;
    std::array<unsigned char, MessageFrame::length_size> length_bytes{};
    uint64_t frame_length = 0;

    std::chrono::steady_clock::time_point started_at_;
    bool served_ = false;
    std::shared_ptr<LiveConnections::Pass> pass_;

    static std::atomic<int> live_;
};

}  // namespace net
