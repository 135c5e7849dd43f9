/*
 * Test support for a TLS server. It packs files into an in-memory gzip archive for the server to
 * serve, and runs a ServerFixture whose io loop runs on its own thread with TestSession answering
 * /api/ paths. It also provides a one-connection RawTlsServer that captures a request and replays
 * fixed records, and ClientHelloWatch, which records whether each ClientHello offers the
 * pre-shared-key extension. ServerFixture builds its config first and binds only in start(); the
 * destructor stops io and joins the loop before the server is reset. Counters and logs shared
 * across sessions and threads are statics guarded by atomics or mutexes.
 */
#include "https/tests/tls_helper.h"

#include <chrono>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

#include "runtime/gzip.h"
#include "tests/testkit/http_reply.h"
#include "tests/testkit/server_settings.h"

namespace tls_test {

namespace {

// Writes to a connection that the peer has closed must fail, not end the
// test: every program of this folder's tests ignores SIGPIPE from the start.
[[maybe_unused]] const bool sigpipe_ignored = (testkit::ignore_sigpipe(), true);

// Appends value as eight little-endian bytes, e.g. 258 becomes 02 01 00 00 00 00 00 00.
void put_u64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    // Any reported event counts as readable; a timeout (0) or poll error (-1) gives false.
    return ::poll(&pfd, 1, timeout_ms) > 0;
}

bool whole_message(const std::string& text)
{
    // A message is whole once its framing yields a length; npos means more bytes are still needed.
    return testkit::http_message_length(text) != std::string::npos;
}

}  // namespace

// Layout is an 8-byte length of the gzipped directory, then that directory, then every gzipped
// file body back to back. Each directory entry holds the name length, stored size, offset into the
// data section, then the name. Offsets are taken before appending, so with stored sizes 30 and 25
// the first two files sit at 0 and 30.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string directory, data;
    for (const auto& file : files) {
        const std::string stored = runtime::gzip_string(file.second);
        put_u64(directory, file.first.size());
        put_u64(directory, stored.size());
        put_u64(directory, data.size());
        directory += file.first;
        data += stored;
    }
    const std::string packed = runtime::gzip_string(directory);
    std::string archive;
    put_u64(archive, packed.size());
    return archive + packed + data;
}

std::atomic<int> TestSession::handled{0};

// Paths outside /api/ return 0 uncounted; every /api/ path, including /api/throw and unknown ones,
// bumps handled before dispatch.
uint64_t TestSession::handle_request(int)
{
    if (request.path.rfind("/api/", 0) != 0)
        return 0;
    ++handled;
    if (request.path == "/api/throw")
        throw std::runtime_error("handler failed");
    if (request.path == "/api/sign-in") {
        signed_in();
        return 0;
    }
    if (request.path == "/api/gzip") {
        const std::string body = runtime::gzip_string("compressed reply");
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Encoding: gzip\r\n\r\n" + body);
    }
    if (request.path == "/api/secret")
        return answer_secret();
    if (request.path != "/api/echo")
        return 0;
    // Echo body is the method and path on one line, then one name=value line per parameter in
    // request.params order.
    std::string body = request.method + " " + request.path + "\n";
    for (const auto& param : request.params)
        body += param.first + "=" + param.second + "\n";
    return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nX-Test: echo\r\n\r\n" + body);
}

std::mutex TestSession::checks_mutex_;
std::vector<TestSession::Check> TestSession::checks_;

bool TestSession::carries_secret(const https::HttpMessage& head) const
{
    return head.method == "POST" && head.path == "/api/secret";
}

std::vector<TestSession::Check> TestSession::checks()
{
    std::lock_guard<std::mutex> lock(checks_mutex_);
    return checks_;
}

uint64_t TestSession::answer_secret()
{
    // The lambda logs the attempt with the peer, the throttle's clock and the outcome under
    // checks_mutex_, so checks() sees every guess the lambda was run for.
    const bool right = judge_secret([this] {
        Check check{peer_address(), guess_throttle()->now(), request.header("X-Secret") == right_secret};
        std::lock_guard<std::mutex> lock(checks_mutex_);
        checks_.push_back(check);
        return check.right;
    });
    if (right)
        signed_in();
    const std::string body = right ? "right" : "wrong";
    return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Settings from extra are put after the defaults, so they override any key of the same name.
ServerFixture::ServerFixture(const Settings& extra, bool start_server)
    : certs(testkit::shared_certs()), www(dir / "www"), config("none.conf")
{
    archive = make_archive({{"/index.html", "<html>archive index</html>"},
                            {"/app/main.js", "console.log('archive');"},
                            {"/LICENSE", "archive licence text"}});
    memfile = std::make_unique<runtime::MemFile>(archive.data(), archive.size());
    testkit::run_shell("mkdir -p " + dir / "log");
    config.logger.init("test.log", dir / "log", 100000000, 9, 5);

    auto& s = config.settings;
    testkit::put_server_settings(s, certs);
    s.put("mime.html", "text/html");
    s.put("mime.js", "application/javascript");
    s.put("mime.txt", "text/plain");
    for (const auto& setting : extra)
        s.put(setting.first, setting.second);
    config.registry.insert("Repo", &repo);
    if (start_server)
        start();
}

void ServerFixture::start()
{
    // Port 0 lets the system choose a free port; the real one is read back from the bound
    // endpoint.
    config.settings.put("general.listener_port", "0");
    server = std::make_unique<https::Server>(io, &config, https::Server::session_factory<TestSession>(static_cast<const runtime::MemFile*>(memfile.get())));
    port = server->local_endpoint().port();
    // Counted before the loop starts, so wait_idle allows for this server's accept session at
    // once.
    ++servers_running_;
    loop_ = std::thread([this] { io.run(); });
}

std::atomic<int> ServerFixture::servers_running_{0};

// Polls for up to 15 seconds; false means sessions were still alive when time ran out.
bool ServerFixture::wait_idle()
{
    // Each running server holds one session for its pending accept.
    return testkit::wait_until([] { return https::Session::live_sessions() <= servers_running_.load(); },
                               std::chrono::seconds(15));
}

ServerFixture::~ServerFixture()
{
    if (server) {
        // The server itself ends its connections and waits for their
        // threads before it goes, as in the programs.
        io.stop();
        // Joining before reset ensures no handler runs on the loop thread while the server is
        // destroyed.
        loop_.join();
        server.reset();
        --servers_running_;
    }
    config.logger.stop();
}

std::string ServerFixture::log_text()
{
    return testkit::read_file(dir / "log/test.log");
}

std::string ServerFixture::drained_log_text()
{
    // Stopping the logger before reading and restarting it after lets later log_text calls keep
    // seeing new lines.
    config.logger.stop();
    config.logger.restart();
    return log_text();
}

bool ServerFixture::log_contains(const std::string& needle)
{
    // Rereads the whole log file on each poll for up to 15 seconds.
    return testkit::wait_until([&] { return log_text().find(needle) != std::string::npos; },
                               std::chrono::seconds(15));
}

// Received data is discarded; a recv of 0 (orderly close) or an error counts as closed, while the
// deadline passing first gives false.
bool tcp_closed(int fd, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(fd, static_cast<int>(left)))
            return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

RawTlsServer::RawTlsServer(const std::string& cert_file, const std::string& key_file,
                           const std::string& key_password, std::vector<std::string> records,
                           bool answer)
    : listener_(cert_file, key_file, key_password, 4), records_(std::move(records)), answer_(answer)
{
    // The worker starts at once; the destructor's stop_ then join is its only shutdown path.
    thread_ = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer()
{
    stop_ = true;
    thread_.join();
}

std::string RawTlsServer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool RawTlsServer::wait_done(int timeout_ms)
{
    return testkit::wait_until([this] { return done_.load(); },
                               std::chrono::milliseconds(timeout_ms));
}

// Accept is retried in 50 ms slices so stop_ is noticed; done_ is set on every path, including a
// failed handshake.
void RawTlsServer::run()
{
    std::unique_ptr<TlsConnection> connection;
    try {
        // Bounded so that a client that never handshakes cannot hold the test.
        while (!stop_ && !connection)
            connection = listener_.accept(50, std::chrono::seconds(5));
    } catch (const std::exception&) {
        handshake_failed_ = true;
    }
    if (connection)
        serve(*connection);
    done_ = true;
}

void RawTlsServer::serve(TlsConnection& connection)
{
    // A request frames like a reply.
    while (!stop_ && !whole_message(connection.rest)) {
        // A read of 0 ends collection and leaves received_ with what arrived so far.
        const int got = connection.read_more(50);
        if (got == 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        // received_ is copied under mutex_ so received() on another thread gets a consistent
        // snapshot.
        received_ = connection.rest;
    }
    // Records are sent only after a complete request, and the first failed send drops the rest.
    if (answer_ && whole_message(connection.rest)) {
        // One send is one record; a reader gets at most one record's bytes
        // per read.
        for (const auto& record : records_) {
            try {
                connection.send(record);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    // Hold the connection until the client ends it or the test does.
    while (!stop_ && connection.read_more(50) != 0) {
    }
    // Read after the hold loop, so a close_notify that ended that loop is seen here.
    client_close_notify_ = peer_sent_close_notify(connection);
}

bool peer_sent_close_notify(testkit::TlsConnection& connection)
{
    // OpenSSL sets SSL_RECEIVED_SHUTDOWN once the peer's close_notify alert has been read.
    return (SSL_get_shutdown(connection.ssl()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void ClientHelloWatch::watch(https::Server& server)
{
    // The context keeps this as the callback argument, so the watch must outlive handshakes on
    // that server.
    SSL_CTX_set_client_hello_cb(server.tls_context().native_handle(), &ClientHelloWatch::on_hello,
                                this);
}

int ClientHelloWatch::on_hello(SSL* ssl, int*, void* self)
{
    auto* watch = static_cast<ClientHelloWatch*>(self);
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    const bool offers = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
    std::unique_lock<std::mutex> lock(watch->mutex_);
    watch->offers_.push_back(offers);
    watch->changed_.notify_all();
    // With hold_first_, only the first hello blocks its handshake thread, for up to 30 seconds
    // until release().
    if (watch->hold_first_ && watch->offers_.size() == 1) {
        watch->holding_ = true;
        watch->changed_.wait_for(lock, std::chrono::seconds(30), [watch] { return watch->released_; });
        watch->holding_ = false;
    }
    // The hello is always accepted; the watch only observes.
    return SSL_CLIENT_HELLO_SUCCESS;
}

void ClientHelloWatch::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool ClientHelloWatch::wait_hellos(std::size_t n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than n hellos arrive within 15 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return offers_.size() >= n; });
}

std::vector<bool> ClientHelloWatch::offers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_;
}

bool ClientHelloWatch::holding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
}

std::pair<std::string, std::string> split_reply(const std::string& reply)
{
    // Head keeps the blank-line separator: "A\r\n\r\nB" gives end 1, head "A\r\n\r\n", body "B";
    // with no separator the whole reply is head.
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return {reply, ""};
    return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

}  // namespace tls_test
