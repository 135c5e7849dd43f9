#pragma once
// Fixtures for tests of zovnet's two sides in one process: a daemon (the
// real Server on an event-loop thread, on a free loopback port, with
// certificates generated for the test run and its log in a temporary
// folder), the real Client pointed at it, and a raw TLS connection that
// speaks frames byte for byte.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/message_frame.h"
#include "net/server.h"
#include "runtime/config.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace net_test {

using namespace std::chrono_literals;
using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr const char* passphrase = "net-pass-phrase-7";

// A daemon in this process. Settings are the defaults of a real daemon
// that matter here, then extra (which may replace them).
class Daemon {
public:
    explicit Daemon(const Settings& extra = {});
    // Stops the loop and the server, which ends every connection.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    unsigned short port() const { return port_; }
    const net::Server& server() const { return *server_; }
    // The daemon's log so far (written at the trace level).
    std::string log_text() const;
    bool log_contains(const std::string& needle, std::chrono::milliseconds wait = 10s) const;

    testkit::TempDir dir;   // the log and the work folder
    runtime::Config config;

private:
    boost::asio::io_context io_;
    std::unique_ptr<net::Server> server_;
    std::thread loop_;
    unsigned short port_ = 0;
};

// What one client operation printed, and its exit status.
struct ClientResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The settings of a client of the daemon on port: address, port, the
// test CA's text and the passphrase, then extra.
void put_client_settings(runtime::Config& config, unsigned short port, const Settings& extra = {});

// -e command against the daemon on port.
ClientResult run_command(unsigned short port, const std::string& command, const Settings& extra = {});

// A raw TLS connection to the daemon on port, trusting the test CA.
std::unique_ptr<testkit::TlsConnection> connect_raw(unsigned short port);

// Every frame that conn receives until the daemon closes (or timeout),
// each as its body; "rest" keeps bytes that do not make a whole frame.
std::vector<std::string> read_frames(testkit::TlsConnection& conn, std::chrono::milliseconds timeout = 20s);

// size bytes at path: stretches of log-like text and of random bytes, so
// that blocks compress well and not at all.
void write_mixed_file(const std::string& path, uint64_t size);

// A request frame of the given members, in order.
std::string frame_of(const Settings& members);

}  // namespace net_test
