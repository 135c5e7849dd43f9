#include "https/tests/tls_helper.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "runtime/gzip.h"

namespace tls_test {

namespace {

void put_u64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes to a connection that the peer has closed must fail, not kill the test.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::string ssl_error_text()
{
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) > 0;
}

int password_callback(char* buf, int size, int, void* userdata)
{
    const std::string* password = static_cast<const std::string*>(userdata);
    int n = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
    return n;
}

// Position after the head and the full length of one reply in text, or npos
// when it is not complete yet.
std::size_t reply_length(const std::string& text)
{
    std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::string::npos;
    end += 4;
    std::size_t length = 0;
    const std::string head = text.substr(0, end);
    const std::string key = "Content-Length: ";
    std::size_t at = head.find(key);
    if (at != std::string::npos)
        length = std::stoul(head.substr(at + key.size()));
    return text.size() >= end + length ? end + length : std::string::npos;
}

}  // namespace

std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string directory, data;
    for (const auto& file : files) {
        const std::string stored = gzip_string(file.second);
        put_u64(directory, file.first.size());
        put_u64(directory, stored.size());
        put_u64(directory, data.size());
        directory += file.first;
        data += stored;
    }
    const std::string packed = gzip_string(directory);
    std::string archive;
    put_u64(archive, packed.size());
    return archive + packed + data;
}

std::atomic<int> TestSession::handled{0};

uint64_t TestSession::handle_request(int)
{
    if (request.path.rfind("/api/", 0) != 0)
        return 0;
    ++handled;
    if (request.path == "/api/throw")
        throw std::runtime_error("handler failed");
    if (request.path == "/api/gzip") {
        const std::string body = gzip_string("compressed reply");
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Encoding: gzip\r\n\r\n" + body);
    }
    if (request.path != "/api/echo")
        return 0;
    std::string body = request.method + " " + request.path + "\n";
    for (const auto& param : request.params)
        body += param.first + "=" + param.second + "\n";
    return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nX-Test: echo\r\n\r\n" + body);
}

const testkit::TestCerts& shared_certs()
{
    static testkit::TempDir folder;
    static const testkit::TestCerts certs = testkit::make_test_certs(folder / "certs");
    return certs;
}

ServerFixture::ServerFixture(const Settings& extra, bool start_server)
    : certs(shared_certs()), www(dir / "www"), config("none.conf")
{
    archive = make_archive({{"/index.html", "<html>archive index</html>"},
                            {"/app/main.js", "console.log('archive');"},
                            {"/LICENSE", "archive licence text"}});
    memfile = std::make_unique<MemFile>(archive.data(), archive.size());
    testkit::run_shell("mkdir -p " + dir / "log");
    config.logger.init("test.log", dir / "log", 100000000, 9, 5);

    auto& s = config.settings;
    s.put("general.listener_address", "127.0.0.1");
    s.put("general.cert", testkit::read_file(certs.cert_pem));
    s.put("general.prikey", testkit::read_file(certs.key_pem));
    s.put("general.certkey", certs.key_password);
    s.put("general.ca", testkit::read_file(certs.ca_pem));
    s.put("general.default_www_file", "index.html");
    s.put("general.www", "none");
    s.put("mime.html", "text/html");
    s.put("mime.js", "application/javascript");
    s.put("mime.txt", "text/plain");
    for (const auto& setting : extra)
        s.put(setting.first, setting.second);
    config.registry.insert("Repo", &repo);
    config.registry.insert("MemFile", memfile.get());
    if (start_server)
        start();
}

void ServerFixture::start()
{
    port = testkit::free_port();
    config.settings.put("general.listener_port", std::to_string(port));
    server = std::make_unique<Server>(io, &config, Server::session_factory<TestSession>());
    loop_ = std::thread([this] { io.run(); });
}

bool ServerFixture::wait_idle()
{
    return testkit::wait_until([] { return Session::live_sessions() <= 1; },
                               std::chrono::seconds(15));
}

ServerFixture::~ServerFixture()
{
    if (server) {
        // Every connection must be over before the loop that owns the
        // sockets goes away; the one left is the pending accept's.
        wait_idle();
        io.stop();
        loop_.join();
        server.reset();
    }
    config.logger.stop();
}

std::string ServerFixture::log_text()
{
    return testkit::read_file(dir / "log/test.log");
}

bool ServerFixture::log_contains(const std::string& needle)
{
    return testkit::wait_until([&] { return log_text().find(needle) != std::string::npos; },
                               std::chrono::seconds(15));
}

TlsClient::TlsClient(unsigned short port, const std::string& ca_file, int max_version)
{
    fd_ = connect_tcp(port);
    if (fd_ < 0)
        throw std::runtime_error("connect failed");
    handshake(ca_file, max_version);
}

TlsClient::TlsClient(int connected_fd, const std::string& ca_file) : fd_(connected_fd)
{
    handshake(ca_file, 0);
}

void TlsClient::handshake(const std::string& ca_file, int max_version)
{
    // A server that never answers must not hold the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version)
        SSL_CTX_set_max_proto_version(ctx_, max_version);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1)
        throw std::runtime_error("CA: " + ssl_error_text());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
        throw std::runtime_error("handshake: " + ssl_error_text());
}

TlsClient::~TlsClient()
{
    if (ssl_)
        SSL_free(ssl_);
    if (ctx_)
        SSL_CTX_free(ctx_);
    if (fd_ >= 0)
        ::close(fd_);
}

void TlsClient::send(const std::string& record)
{
    if (SSL_write(ssl_, record.data(), static_cast<int>(record.size())) !=
        static_cast<int>(record.size()))
        throw std::runtime_error("write failed");
}

int TlsClient::read_more(int timeout_ms)
{
    if (SSL_pending(ssl_) == 0 && !wait_readable(fd_, timeout_ms))
        return -1;
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0)
        return 0;
    rest.append(buf, static_cast<std::size_t>(n));
    return 1;
}

std::string TlsClient::read_reply(int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::size_t length = reply_length(rest);
        if (length != std::string::npos) {
            std::string reply = rest.substr(0, length);
            rest.erase(0, length);
            return reply;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || read_more(static_cast<int>(left)) != 1)
            return "";
    }
}

bool TlsClient::wait_closed(int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        int r = read_more(static_cast<int>(left));
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
}

void TlsClient::drop()
{
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
}

int connect_tcp(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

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
    : records_(std::move(records)), answer_(answer)
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    static thread_local std::string password;
    password = key_password;
    SSL_CTX_set_default_passwd_cb(ctx_, password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, &password);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server material: " + ssl_error_text());

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer()
{
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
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

void RawTlsServer::run()
{
    int fd = -1;
    while (!stop_ && fd < 0) {
        if (wait_readable(listen_fd_, 50))
            fd = ::accept(listen_fd_, nullptr, nullptr);
    }
    if (fd < 0) {
        done_ = true;
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Bounded so that a client that never handshakes cannot hold the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) != 1) {
        handshake_failed_ = true;
    } else {
        std::string got;
        char buf[16384];
        while (!stop_) {
            std::size_t length = reply_length(got);   // a request frames like a reply
            if (length != std::string::npos)
                break;
            if (SSL_pending(ssl) == 0 && !wait_readable(fd, 50))
                continue;
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            received_ = got;
        }
        if (answer_ && reply_length(got) != std::string::npos) {
            // One SSL_write is one record; a reader gets at most one record's
            // bytes per read.
            for (const auto& record : records_)
                SSL_write(ssl, record.data(), static_cast<int>(record.size()));
        }
        // Hold the connection until the client ends it or the test does.
        while (!stop_) {
            if (!wait_readable(fd, 50))
                continue;
            if (SSL_read(ssl, buf, sizeof buf) <= 0)
                break;
        }
    }
    SSL_free(ssl);
    ::close(fd);
    done_ = true;
}

std::pair<std::string, std::string> split_reply(const std::string& reply)
{
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return {reply, ""};
    return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

}  // namespace tls_test
