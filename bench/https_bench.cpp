// Static-file serving over TLS on loopback, this server against nginx in the
// same run, both driven by wrk: requests per second on kept-alive
// connections, and the latency of one request on a new connection each time
// (TCP connect, TLS handshake, request, reply). Prints both figures for both
// servers and their ratios. Needs openssl, wrk and nginx on the PATH
// (bench/https_bench.sh installs them).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>

#include "https/server.h"
#include "runtime/config.h"
#include "runtime/memfile.h"

extern char** environ;

namespace {

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

void must(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
}

unsigned short free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool port_open(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// wrk's figure after label ("Requests/sec:") or its latency percentile in ms.
double requests_per_second(const std::string& out)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        return std::stod(m[1]);
    return 0;
}

double percentile_ms(const std::string& out, const std::string& pct)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\s" + pct + "%\\s+([0-9.]+)(us|ms|s)")))
        return -1;
    double v = std::stod(m[1]);
    if (m[2] == "us")
        return v / 1000;
    if (m[2] == "s")
        return v * 1000;
    return v;
}

struct Figures {
    double keep_alive_rps = 0;
    double new_conn_rps = 0;
    double p50_ms = 0;      // wrk: from the request's write to its reply
    double p99_ms = 0;
    double full_p50_ms = 0; // one client: connect, handshake, request, reply
    double full_p99_ms = 0;
    std::string errors;
};

// Milliseconds of count sequential requests, each on a new connection, from
// the TCP connect to the last byte of the reply. wrk times a request only
// from its write, after the handshake.
std::vector<double> full_request_times(unsigned short port, const std::string& path, int count,
                                       std::string& errors)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<double> times;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1 &&
             SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
        std::string reply;
        char buf[16384];
        std::size_t want = std::string::npos;
        while (ok && (want == std::string::npos || reply.size() < want)) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<std::size_t>(n));
            std::size_t end = reply.find("\r\n\r\n");
            std::size_t at = reply.find("Content-Length: ");
            if (end != std::string::npos && at != std::string::npos && at < end)
                want = end + 4 + std::stoul(reply.substr(at + 16));
        }
        const auto stop = std::chrono::steady_clock::now();
        SSL_free(ssl);
        ::close(fd);
        if (want == std::string::npos || reply.size() < want || reply.rfind("HTTP/1.1 200", 0) != 0) {
            ++failures;
            continue;
        }
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    SSL_CTX_free(ctx);
    if (failures)
        errors += std::to_string(failures) + " full requests failed\n";
    std::sort(times.begin(), times.end());
    return times;
}

Figures measure(unsigned short port, const std::string& path, int seconds)
{
    Figures f;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    const std::string d = " -d" + std::to_string(seconds) + "s ";
    // Warm up, then kept-alive throughput.
    run("wrk -t2 -c16 -d1s -H 'Connection: keep-alive' " + url);
    std::string out = run("wrk -t4 -c64" + d + "--latency -H 'Connection: keep-alive' " + url);
    f.keep_alive_rps = requests_per_second(out);
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
        f.errors += "keep-alive run: " + out;
    // A new connection for every request, few at a time: per-request latency.
    out = run("wrk -t2 -c4" + d + "--latency -H 'Connection: close' " + url);
    f.new_conn_rps = requests_per_second(out);
    f.p50_ms = percentile_ms(out, "50");
    f.p99_ms = percentile_ms(out, "99");
    if (out.find("Non-2xx") != std::string::npos)
        f.errors += "new-connection run: " + out;
    const auto times = full_request_times(port, path, 1000, f.errors);
    if (!times.empty()) {
        f.full_p50_ms = times[times.size() / 2];
        f.full_p99_ms = times[times.size() * 99 / 100];
    }
    return f;
}

void print(const std::string& name, const Figures& f)
{
    std::printf("%-6s keep-alive %8.0f req/s | new connection per request (wrk, 4 at once) "
                "%6.0f req/s, request p50 %.2f ms, p99 %.2f ms | one client, connect to reply: "
                "p50 %.2f ms, p99 %.2f ms\n",
                name.c_str(), f.keep_alive_rps, f.new_conn_rps, f.p50_ms, f.p99_ms, f.full_p50_ms,
                f.full_p99_ms);
    if (!f.errors.empty())
        std::printf("%s errors:\n%s\n", name.c_str(), f.errors.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t file_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;

    char tmpl[] = "/tmp/https_bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string www = dir + "/www";
    must("mkdir -p " + www + " " + dir + "/nginx/logs");
    std::string page(file_size, 'x');
    for (std::size_t i = 0; i < page.size(); i += 64)
        page[i] = '\n';
    write_file(www + "/page.html", page);
    // nginx's workers run as an unprivileged user: they must reach the page.
    must("chmod 755 " + dir + " " + www + " && chmod 644 " + www + "/page.html");

    // One CA, one server certificate with an encrypted key, as installed.
    const std::string password = "benchpass";
    must("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca "
         "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
         "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
         "-out server.csr >/dev/null 2>&1 && "
         "openssl x509 -req -days 1 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
         "-out server.pem >/dev/null 2>&1 && "
         "openssl pkey -in server.key -aes256 -passout pass:" + password +
         " -out server.enc.key >/dev/null 2>&1");
    write_file(dir + "/password", password + "\n");

    // This server.
    const unsigned short port = free_port();
    Config config("none.conf");
    auto& s = config.settings;
    s.put("general.listener_address", "127.0.0.1");
    s.put("general.listener_port", std::to_string(port));
    s.put("general.cert", read_file(dir + "/server.pem"));
    s.put("general.prikey", read_file(dir + "/server.enc.key"));
    s.put("general.certkey", password);
    s.put("general.default_www_file", "index.html");
    s.put("general.www", www);
    s.put("mime.html", "text/html");
    MemFile empty(nullptr, 0);
    int repo = 0;
    config.registry.insert("Repo", &repo);
    config.registry.insert("MemFile", &empty);
    boost::asio::io_context io;
    Server server(io, &config);
    std::thread loop([&io] { io.run(); });

    // nginx as a user process on another port, same file, same certificate.
    const unsigned short nginx_port = free_port();
    write_file(dir + "/nginx/nginx.conf",
               "worker_processes auto;\n"
               "pid " + dir + "/nginx/nginx.pid;\n"
               "error_log " + dir + "/nginx/logs/error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n"
               "  access_log off;\n"
               "  types { text/html html; }\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(nginx_port) + " ssl;\n"
               "    ssl_certificate " + dir + "/server.pem;\n"
               "    ssl_certificate_key " + dir + "/server.enc.key;\n"
               "    ssl_password_file " + dir + "/password;\n"
               "    ssl_session_tickets off;\n"
               "    keepalive_requests 1000000;\n"
               "    root " + www + ";\n"
               "  }\n"
               "}\n");
    pid_t nginx = -1;
    {
        const std::string prefix = dir + "/nginx/", conf = dir + "/nginx/nginx.conf";
        const char* args[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(),
                              "-g", "daemon off;", nullptr};
        if (::posix_spawnp(&nginx, "nginx", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
            std::cerr << "cannot start nginx\n";
            return 1;
        }
    }
    for (int i = 0; i < 100 && !port_open(nginx_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::string path = "/page.html";
    std::printf("static file of %zu bytes over TLS on loopback, %d s per run, %u cores\n", file_size,
                seconds, std::thread::hardware_concurrency());
    const Figures ours = measure(port, path, seconds);
    const Figures theirs = measure(nginx_port, path, seconds);
    print("zov", ours);
    print("nginx", theirs);
    std::printf("keep-alive throughput ratio (zov / nginx): %.2f (goal >= 0.5)\n",
                theirs.keep_alive_rps > 0 ? ours.keep_alive_rps / theirs.keep_alive_rps : 0);
    std::printf("new-connection p50 latency ratio (zov / nginx): wrk %.2f, connect to reply %.2f; "
                "zov p50 %.2f ms / %.2f ms (goal < 5 ms)\n",
                theirs.p50_ms > 0 ? ours.p50_ms / theirs.p50_ms : 0,
                theirs.full_p50_ms > 0 ? ours.full_p50_ms / theirs.full_p50_ms : 0, ours.p50_ms,
                ours.full_p50_ms);

    ::kill(nginx, SIGQUIT);
    int status = 0;
    ::waitpid(nginx, &status, 0);
    // Connections still closing hold the loop's sockets; let them end first.
    for (int i = 0; i < 200 && Session::live_sessions() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    loop.join();
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
