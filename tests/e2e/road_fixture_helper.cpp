#include "tests/e2e/road_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "https/codecs.h"
#include "runtime/gzip.h"

namespace road_test {

namespace {

using namespace std::chrono_literals;

const int io_timeout_seconds = 30;

std::string quoted(const std::string& arg)
{
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ssl_error()
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

void set_timeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Every byte of data over ssl; false when the connection failed.
bool ssl_write_all(SSL* ssl, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ssl_read_more(SSL* ssl, std::string& into)
{
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// "Content-Length" of a head, 0 when absent.
std::size_t content_length(const std::string& head)
{
    const std::string name = "\r\nContent-Length:";
    const std::size_t at = head.find(name);
    if (at == std::string::npos)
        return 0;
    return std::stoul(head.substr(at + name.size()));
}

// A connected, verified TLS client; everything freed on destruction.
class TlsConnection {
public:
    TlsConnection(unsigned short port, const std::string& ca_file)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        set_timeouts(fd_, io_timeout_seconds);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1)
            throw std::runtime_error("client context: " + ssl_error());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1)
            throw std::runtime_error("handshake: " + ssl_error());
    }

    ~TlsConnection()
    {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    SSL* ssl() { return ssl_; }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

void parse_head(HttpReply& reply, std::size_t head_end)
{
    reply.head = reply.raw.substr(0, head_end + 4);
    std::istringstream lines(reply.raw.substr(0, head_end));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    reply.status_line = line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply.headers.emplace(line.substr(0, colon), value);
    }
}

int password_callback(char* buffer, int size, int, void* user)
{
    const std::string& password = *static_cast<const std::string*>(user);
    const int n = std::min<int>(size, static_cast<int>(password.size()));
    std::memcpy(buffer, password.data(), static_cast<std::size_t>(n));
    return n;
}

// argv run so that the program also ends when the test process dies
// without stopping it (a crash), instead of lingering on its port.
std::vector<std::string> with_parent(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
    return argv;
}

std::string random_text()
{
    const auto r = testkit::run_shell("openssl rand -hex 16");
    if (r.exit_code != 0 || r.output.size() < 32)
        throw std::runtime_error("no random text: " + r.output);
    return r.output.substr(0, 32);
}

}  // namespace

std::string HttpReply::header(const std::string& name) const
{
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string HttpReply::text() const
{
    if (header("Content-Encoding") == "gzip")
        return gunzip_string(body);
    return body;
}

boost::property_tree::ptree HttpReply::json() const
{
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text());
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        tree.clear();
    }
    return tree;
}

std::string form_body(const Fields& fields)
{
    std::string body;
    for (const auto& field : fields) {
        if (!body.empty())
            body += "&";
        body += field.first + "=" + url_encode(field.second);
    }
    return body;
}

HttpReply https_exchange(unsigned short port, const std::string& ca_file, const std::string& raw)
{
    TlsConnection connection(port, ca_file);
    HttpReply reply;
    if (!ssl_write_all(connection.ssl(), raw)) {
        reply.closed = true;
        return reply;
    }
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (!ssl_read_more(connection.ssl(), reply.raw)) {
            reply.closed = true;
            return reply;
        }
        head_end = reply.raw.find("\r\n\r\n");
    }
    parse_head(reply, head_end);
    const std::size_t body_start = head_end + 4;
    if (reply.has_header("Content-Length")) {
        const std::size_t length = std::stoul(reply.header("Content-Length"));
        while (reply.raw.size() < body_start + length && ssl_read_more(connection.ssl(), reply.raw)) {
        }
    } else {
        while (ssl_read_more(connection.ssl(), reply.raw)) {
        }
        reply.closed = true;
    }
    reply.body = reply.raw.substr(body_start);
    return reply;
}

// ---------------------------------------------------------------- FakeServer

FakeServer::FakeServer(const testkit::TestCerts& certs, std::string reply) : reply_(std::move(reply))
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ctx_ = ctx;
    static std::string password;
    password = certs.key_password;
    SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &password);
    if (SSL_CTX_use_certificate_chain_file(ctx, certs.cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("fake server certificate: " + ssl_error());

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FakeServer::set_reply(std::string reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<std::string> FakeServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string FakeServer::agent_reply(const std::string& json)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\nContent-Type: application/json\r\nX-zovagent: yes\r\n\r\n" + json;
}

void FakeServer::serve()
{
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            continue;
        set_timeouts(fd, 10);
        serve_one(fd);
        ::close(fd);
    }
}

void FakeServer::serve_one(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string raw;
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos && ssl_read_more(ssl, raw))
            head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::size_t total = head_end + 4 + content_length(raw.substr(0, head_end + 2));
            while (raw.size() < total && ssl_read_more(ssl, raw)) {
            }
        }
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(raw);
            reply = reply_;
        }
        if (!reply.empty())
            ssl_write_all(ssl, reply);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

// -------------------------------------------------------------- Installation

const char* const Installation::admin_password = "road Adm1n";

Installation::Installation() : certs_(testkit::make_test_certs(cert_dir_.path(), "road-key-pass")) {}

Installation::~Installation()
{
    stop();
}

std::string Installation::install()
{
    const std::string prefix = dir.path();
    const auto installed = testkit::run_shell("cmake --install " + quoted(ZOV_BINARY_DIR) +
                                              " --prefix " + quoted(prefix));
    if (installed.exit_code != 0)
        return "cmake --install: " + installed.output;
    // The second agent: its own folder beside the first, so that its
    // "../standby" is the same tool.
    const auto copied = testkit::run_shell(
        "cp -R " + quoted(dir / "zovagent") + " " + quoted(dir / "zovagent2") + " && mkdir -p " + quoted(dir / "zovagent/tmp") + " " + quoted(dir / "zovagent2/tmp") + " " +
        quoted(dir / "state1") + " " + quoted(dir / "state2"));
    if (copied.exit_code != 0)
        return "second agent: " + copied.output;
    standby_dir = dir / "standby";
    gate_file = dir / "gate";
    return "";
}

std::string Installation::configure(const std::string& extra_general)
{
    const std::string tls = "cert=" + certs_.cert_pem + "\nca=" + certs_.ca_pem +
                            "\nprikey=" + certs_.key_pem + "\ncertkey=" + certs_.key_password + "\n";
    console_port = testkit::free_port();
    testkit::write_file(dir / "zovserver/conf/zovserver.conf",
                        "[general]\nlistener_address=127.0.0.1\nlistener_port=" +
                            std::to_string(console_port) + "\n" + tls +
                            "debug=5\nsession_timeout=900\n" + extra_general + "\n");
    const char* folders[2] = {"zovagent", "zovagent2"};
    for (int i = 0; i < 2; ++i) {
        agent_port[i] = testkit::free_port();
        agent_passphrase[i] = "pass-" + random_text();
        testkit::write_file(dir / (std::string(folders[i]) + "/conf/zovagent.conf"),
                            "[general]\nlistener_address=127.0.0.1\nlistener_port=" +
                                std::to_string(agent_port[i]) + "\npassphrase=" +
                                agent_passphrase[i] + "\n" + tls +
                                "workdir=../standby\ndebug=5\n");
    }
    const auto cleared = testkit::run_shell("cd " + quoted(dir / "zovserver") + " && ./zovserver -x " +
                                            quoted(admin_password));
    if (cleared.exit_code != 0)
        return "repository: " + cleared.output;
    return "";
}

std::string Installation::start(const std::string& extra_general)
{
    std::string failed = install();
    if (failed.empty())
        failed = configure(extra_general);
    if (!failed.empty())
        return failed;

    console_ = std::make_unique<testkit::Child>(
        with_parent(std::vector<std::string>{dir / "zovserver/zovserver", "-d", "start", "-i"}),
        dir / "zovserver", std::map<std::string, std::string>{}, dir / "zovserver.out");
    const char* programs[2] = {"zovagent/zovagent", "zovagent2/zovagent"};
    for (int i = 0; i < 2; ++i) {
        std::map<std::string, std::string> env = {
            {"ZOVCTL_STEP_MS", "50"},
            {"ZOVCTL_STATE_DIR", dir / ("state" + std::to_string(i + 1))},
        };
        if (i == 0)
            env["ZOVCTL_GATE"] = gate_file;
        const std::string program = dir / programs[i];
        agents_[i] = std::make_unique<testkit::Child>(
            with_parent(std::vector<std::string>{program, "-d", "start", "-i"}),
            program.substr(0, program.rfind('/')), env,
            dir / ("agent" + std::to_string(i + 1) + ".out"));
    }

    const unsigned short ports[3] = {console_port, agent_port[0], agent_port[1]};
    testkit::Child* children[3] = {console_.get(), agents_[0].get(), agents_[1].get()};
    for (int i = 0; i < 3; ++i) {
        testkit::Child* child = children[i];
        const unsigned short port = ports[i];
        const bool listening =
            testkit::wait_until([&] { return !child->running() || testkit::port_open(port); }, 30s);
        if (!listening || !child->running())
            return "a program does not listen on " + std::to_string(port) + ":\n" + outputs();
    }
    return "";
}

void Installation::stop()
{
    std::unique_ptr<testkit::Child>* all[3] = {&console_, &agents_[0], &agents_[1]};
    for (auto* child : all) {
        if (*child)
            (*child)->signal(SIGTERM);
    }
    for (auto* child : all) {
        if (!*child)
            continue;
        if ((*child)->wait(10s) < 0)
            (*child)->kill_group();
        child->reset();
    }
}

HttpReply Installation::send_raw(const std::string& raw)
{
    return https_exchange(console_port, certs_.ca_pem, raw);
}

HttpReply Installation::post(const std::string& path, const Fields& fields, const std::string& token,
                             bool gzip)
{
    const std::string body = form_body(fields);
    std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        raw += "Cookie: session_id=" + token + "\r\n";
    if (gzip)
        raw += "Accept-Encoding: gzip, deflate\r\n";
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    return send_raw(raw);
}

std::string Installation::login(const std::string& login, const std::string& password)
{
    const HttpReply reply = post("/api/login", {{"login", login}, {"password", password}});
    if (reply.json().get<std::string>("success", "") != "true")
        return "";
    const std::string cookie = reply.header("Set-Cookie");
    const std::string prefix = "session_id=";
    if (cookie.compare(0, prefix.size(), prefix) != 0)
        return "";
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

std::string Installation::console_log() const
{
    return testkit::read_file(dir / "zovserver/log/zovserver.log");
}

std::string Installation::agent_log(int index) const
{
    return testkit::read_file(dir / (index == 0 ? "zovagent/log/zovagent.log" : "zovagent2/log/zovagent.log"));
}

std::string Installation::outputs() const
{
    return "zovserver:\n" + testkit::read_file(dir / "zovserver.out") + "\nzovagent:\n" +
           testkit::read_file(dir / "agent1.out") + "\nzovagent2:\n" +
           testkit::read_file(dir / "agent2.out");
}

}  // namespace road_test
