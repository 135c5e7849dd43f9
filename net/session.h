#pragma once
// One connection to the zovnet daemon. The TLS handshake and the whole
// request frame are read on the event loop (see Connection); only then does
// the session get a thread, which checks the passphrase, serves the one
// request ("test", "command" or "file") and lets the session go, which closes
// the connection.
//
// Bounds: the handshake and the whole request frame must come within
// start_timeout; a request frame longer than MessageFrame::max_request_length
// ends the session before its body is read; later reads and writes give up
// after "general.data_timeout_s" of silence.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/message_frame.h"
#include "transport/connection.h"

namespace runtime { class Config; }

namespace net {

class PartFile;

class Session : public transport::Connection {
public:
    static constexpr std::chrono::seconds start_timeout{15};
    static constexpr const char* refusal_text = "Incorrect passphrase, connection refused";
    static constexpr const char* missing_folder_text = "Directory is not exist";
    // Largest test payload and longest wait of a speed test.
    static constexpr uint64_t max_test_payload = 128ull << 20;
    static constexpr int max_test_minutes = 1440;

    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config);
    ~Session() override;

    // Sessions that exist right now (created and not yet deleted).
    static int live_sessions() { return live_.load(); }

private:
    Timing opening_timing(bool first) const override;
    // The length field, then the rest of the request frame.
    std::size_t opening_wanted(const std::string& data) override;
    bool serve(std::string opening) override;
    void handshake_done() override;
    void opening_failed(const std::string& reason, bool peer_spoke) override;

    void serve_request(const std::string& frame);
    void serve_test(const Tree& request, Tree& reply);
    void serve_command(Tree& request);
    void serve_file(Tree& request, Tree& reply);
    // Stores the announced size bytes of the block stream in temp and moves
    // it over target; false (error text in *error) when the transfer failed.
    bool receive_into(PartFile& part, uint64_t size, int32_t level, uint64_t* wire_bytes,
                      std::string* error);
    // Claims the ".part" file of target for this transfer; "" when it is
    // ours, else why not (another transfer holds it, it cannot be made).
    std::string claim_part_file(const std::string& target, std::unique_ptr<PartFile>* part);
    // The target of an empty file, created directly; the stream's end marker
    // is read all the same.
    bool receive_empty(const std::string& target, std::string* error);
    void send_output(const std::string& data, Tree& frame);
    // Waits at most wait for the client of a command to send anything (its
    // close, since it sends nothing more after its request); true when it did.
    bool client_gone(std::chrono::milliseconds wait);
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
