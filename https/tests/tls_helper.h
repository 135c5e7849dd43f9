#pragma once
// Test fixtures for the HTTPS classes: a running Server on a free loopback
// port with generated certificates, and a raw TLS server that scripts its
// replies record by record. The raw TLS client that controls record
// boundaries is testkit::TlsConnection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "https/server.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/memfile.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"
#include "tests/testkit/tls_listener.h"

namespace tls_test {

using testkit::TlsConnection;

// A ResourceArchive of (name, content) pairs, each entry gzip-compressed.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files);

// A Session whose handler answers a few test paths and leaves the rest to the
// static files:
//   "/api/echo"   one reply whose body lists the request's method, path and
//                 parameters ("name=value" lines, in key order);
//   "/api/throw"  throws std::runtime_error("handler failed");
//   "/api/gzip"   a gzip-compressed body "compressed reply" with
//                 "Content-Encoding: gzip";
//   "/api/sign-in" takes the caller as signed in and leaves the request to
//                 the static files (a 404 reply, which may keep the
//                 connection alive);
//   "/api/secret" a POST whose header "X-Secret" is a secret, checked in its
//                 turn under the program's throttle: a body "right" (the
//                 caller is then signed in) or "wrong"; every check is noted.
class TestSession : public https::Session {
public:
    using https::Session::Session;
    uint64_t handle_request(int gzip_accepted) override;
    bool carries_secret(const https::HttpMessage& head) const override;

    static constexpr const char* right_secret = "open sesame";
    // One check of a secret: from where, on the throttle's clock, and
    // whether it was right.
    struct Check {
        std::string address;
        runtime::GuessThrottle::Time at;
        bool right = false;
    };
    static std::vector<Check> checks();

    static std::atomic<int> handled;   // requests seen by the handler

private:
    uint64_t answer_secret();

    static std::mutex checks_mutex_;
    static std::vector<Check> checks_;
};

using Settings = std::map<std::string, std::string>;

// A Server with TestSession on a free port, its event loop on a thread,
// logging at trace level into a temporary folder.
class ServerFixture {
public:
    // extra settings are put before the server is made.
    explicit ServerFixture(const Settings& extra = {}, bool start_server = true);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    void start();   // makes the Server and runs the loop
    // Waits (bounded) until no session is left; false when some remain.
    bool wait_idle();
    // The log file's text so far (waits briefly for the writer to catch up).
    std::string log_text();
    // The log file's text once every line queued so far is in it: the
    // writer drains its queue and starts again. For after wait_idle, when
    // no session writes any more.
    std::string drained_log_text();
    // Waits (bounded) until the log holds needle.
    bool log_contains(const std::string& needle);

    testkit::TempDir dir;
    testkit::TestCerts certs;
    std::string www;                 // a folder under dir, not created
    std::string archive;             // the web archive bytes
    std::unique_ptr<runtime::MemFile> memfile;
    int repo = 0;                    // stands in for the program's repository
    runtime::Config config;
    boost::asio::io_context io;
    std::unique_ptr<https::Server> server;
    unsigned short port = 0;

private:
    std::thread loop_;
    static std::atomic<int> servers_running_;
};

// True when the peer ends the connection fd within timeout_ms.
bool tcp_closed(int fd, int timeout_ms);

// Watches the TLS ClientHellos that reach a Server, on whichever thread runs
// the handshake: counts them, notes whether each offers a session to resume,
// and, when asked, holds the first one until release() (as a slow handshake
// holds the thread that runs it; the hold gives up after 30 s). Make it
// before the ServerFixture, so that it outlives every handshake.
class ClientHelloWatch {
public:
    explicit ClientHelloWatch(bool hold_first = false) : hold_first_(hold_first) {}
    ~ClientHelloWatch() { release(); }
    ClientHelloWatch(const ClientHelloWatch&) = delete;
    ClientHelloWatch& operator=(const ClientHelloWatch&) = delete;

    void watch(https::Server& server);
    void release();
    // Waits (bounded) until n hellos have come.
    bool wait_hellos(std::size_t n);
    // Per hello, in the order they came: true when it offered a session.
    std::vector<bool> offers();
    // True while the first hello is held.
    bool holding();

private:
    static int on_hello(SSL* ssl, int* alert, void* self);

    const bool hold_first_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> offers_;
    bool released_ = false;
    bool holding_ = false;
};

// True when the connection ended with the peer's TLS close_notify.
bool peer_sent_close_notify(testkit::TlsConnection& connection);

// A one-connection TLS server that reads one request (head and
// "Content-Length" body), keeps it, then writes each of records as one TLS
// record (or nothing when answer is false) and keeps the connection open
// until the client ends it or the server is destroyed.
class RawTlsServer {
public:
    RawTlsServer(const std::string& cert_file, const std::string& key_file,
                 const std::string& key_password, std::vector<std::string> records,
                 bool answer = true);
    ~RawTlsServer();

    unsigned short port() const { return listener_.port(); }
    std::string received();            // what the client sent so far
    bool handshake_failed() const { return handshake_failed_; }
    // Waits (bounded) until the connection is over on the server's side.
    bool wait_done(int timeout_ms = 5000);
    // After wait_done: whether the client ended with a TLS close_notify.
    bool client_sent_close_notify() const { return client_close_notify_; }

private:
    void run();
    void serve(testkit::TlsConnection& connection);

    testkit::TlsListener listener_;
    std::vector<std::string> records_;
    bool answer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> handshake_failed_{false};
    std::atomic<bool> client_close_notify_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Splits a reply into its head (up to and including the blank line) and body.
std::pair<std::string, std::string> split_reply(const std::string& reply);

}  // namespace tls_test
