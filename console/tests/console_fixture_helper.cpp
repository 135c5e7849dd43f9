#include "console/tests/console_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "https/codecs.h"
#include "runtime/gzip.h"

namespace console_test {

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

// A connected TLS client; everything freed on destruction.
class TlsConnection {
public:
    TlsConnection(unsigned short port, const std::string& ca_file)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        timeval tv{io_timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

    void write_all(const std::string& data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
            if (n <= 0)
                throw std::runtime_error("write: " + ssl_error());
            sent += static_cast<std::size_t>(n);
        }
    }

    // Appends one read; false when the connection ended or timed out.
    bool read_more(std::string& into)
    {
        char chunk[16384];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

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

const testkit::TestCerts& shared_certs()
{
    static testkit::TempDir dir;
    static const testkit::TestCerts certs = testkit::make_test_certs(dir.path(), "h12-key-pass");
    return certs;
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

HttpReply https_exchange(unsigned short port, const std::string& ca_file, const std::string& raw)
{
    TlsConnection connection(port, ca_file);
    connection.write_all(raw);
    HttpReply reply;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (!connection.read_more(reply.raw)) {
            reply.closed = true;
            return reply;
        }
        head_end = reply.raw.find("\r\n\r\n");
    }
    parse_head(reply, head_end);
    const std::size_t body_start = head_end + 4;
    if (reply.has_header("Content-Length")) {
        const std::size_t length = std::stoul(reply.header("Content-Length"));
        while (reply.raw.size() < body_start + length && connection.read_more(reply.raw)) {
        }
    } else {
        while (connection.read_more(reply.raw)) {
        }
        reply.closed = true;
    }
    reply.body = reply.raw.substr(body_start);
    return reply;
}

const char* const ConsoleServer::admin_password = "Adm1n pass";

ConsoleServer::ConsoleServer() = default;

ConsoleServer::~ConsoleServer()
{
    stop();
}

const testkit::TestCerts& ConsoleServer::certs() const
{
    return shared_certs();
}

std::string ConsoleServer::start(const std::string& extra_general)
{
    const testkit::TestCerts& c = certs();
    const std::string bin = std::string(ZOV_BINARY_DIR) + "/console/zovserver";
    const auto copied = testkit::run_shell("cp " + quoted(bin) + " " + quoted(dir / "zovserver") +
                                           " && mkdir -p " + quoted(dir / "conf") + " " +
                                           quoted(dir / "log"));
    if (copied.exit_code != 0)
        return "install: " + copied.output;
    port = testkit::free_port();
    testkit::write_file(dir / "conf/zovserver.conf",
                        "[general]\nlistener_address=127.0.0.1\nlistener_port=" +
                            std::to_string(port) + "\ncert=" + c.cert_pem + "\nca=" + c.ca_pem +
                            "\nprikey=" + c.key_pem + "\ncertkey=" + c.key_password +
                            "\nrepo=" + (dir / "conf/zovserver.db") + "\n" + extra_general + "\n");
    const auto cleared = testkit::run_shell("cd " + quoted(dir.path()) + " && ./zovserver -x " +
                                            quoted(admin_password));
    if (cleared.exit_code != 0)
        return "clear mode: " + cleared.output;
    child_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{dir / "zovserver", "-d", "start", "-i"}, dir.path(),
        std::map<std::string, std::string>{}, dir / "server.txt");
    const bool listening = testkit::wait_until(
        [this] { return !child_->running() || testkit::port_open(port); }, 30s);
    if (!listening || !child_->running())
        return "zovserver does not listen: " + output();
    return "";
}

void ConsoleServer::stop()
{
    if (!child_)
        return;
    child_->signal(SIGTERM);
    if (child_->wait(10s) < 0)
        child_->kill_group();
    child_.reset();
}

std::string ConsoleServer::output() const
{
    return testkit::read_file(dir / "server.txt");
}

HttpReply ConsoleServer::send(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& token, bool gzip)
{
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        raw += "Cookie: session_id=" + token + "\r\n";
    if (gzip)
        raw += "Accept-Encoding: gzip, deflate\r\n";
    if (method == "POST")
        raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return https_exchange(port, certs().ca_pem, raw);
}

HttpReply ConsoleServer::get(const std::string& path, const std::string& token, bool gzip)
{
    return send("GET", path, "", token, gzip);
}

HttpReply ConsoleServer::post(const std::string& path, const Fields& fields,
                              const std::string& token, bool gzip)
{
    std::string body;
    for (const auto& field : fields) {
        if (!body.empty())
            body += "&";
        body += field.first + "=" + url_encode(field.second);
    }
    return send("POST", path, body, token, gzip);
}

std::string ConsoleServer::login(const std::string& login, const std::string& password)
{
    const HttpReply reply = post("/api/login", {{"login", login}, {"password", password}});
    const auto tree = reply.json();
    if (tree.get<std::string>("success", "") != "true")
        return "";
    const std::string cookie = reply.header("Set-Cookie");
    const std::string prefix = "session_id=";
    if (cookie.compare(0, prefix.size(), prefix) != 0)
        return "";
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

std::string ConsoleServer::log_text(const std::string& needle)
{
    const std::string path = dir / "log/zovserver.log";
    testkit::wait_until(
        [&] { return testkit::read_file(path).find(needle) != std::string::npos; }, 10s);
    return testkit::read_file(path);
}

std::string id_of_new(const HttpReply& reply)
{
    const auto tree = reply.json();
    if (tree.get<std::string>("success", "") != "true")
        return "";
    const auto data = tree.get_child_optional("data");
    if (!data || data->empty())
        return "";
    return data->front().second.get<std::string>("id", "");
}

}  // namespace console_test
