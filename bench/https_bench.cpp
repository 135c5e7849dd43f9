// Static-file serving over TLS on loopback, this server against nginx in the
// same run, both driven by wrk: requests per second on kept-alive
// connections, and the latency of one request on a new connection each time
// (TCP connect, TLS handshake, request, reply). Prints both figures for both
// servers and their ratios. nginx runs TLS 1.3 only with session tickets on,
// as this server negotiates. Needs openssl, wrk and nginx on the PATH
// (bench/https_bench.sh installs them).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "https/server.h"
#include "runtime/config.h"
#include "tests/testkit/https_client.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

namespace {

// Standard output and error of command; what it printed is all that counts.
std::string run(const std::string& command)
{
    return testkit::run_shell(command).output;
}

void must(const std::string& command)
{
    const testkit::CommandResult r = testkit::run_shell(command);
    if (r.exit_code != 0) {
        std::cerr << "failed: " << command << "\n" << r.output;
        std::exit(1);
    }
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
std::vector<double> full_request_times(unsigned short port, const std::string& ca_file,
                                       const std::string& path, int count, std::string& errors)
{
    const testkit::HttpsClient client(port, ca_file, std::chrono::seconds(10));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<double> times;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        testkit::HttpReply reply;
        try {
            reply = client.exchange(request);
        } catch (const std::exception&) {
        }
        const auto stop = std::chrono::steady_clock::now();
        if (reply.status_line.rfind("HTTP/1.1 200", 0) != 0 || !reply.has_header("Content-Length") ||
            reply.body.size() != std::stoul(reply.header("Content-Length"))) {
            ++failures;
            continue;
        }
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    if (failures)
        errors += std::to_string(failures) + " full requests failed\n";
    std::sort(times.begin(), times.end());
    return times;
}

Figures measure(unsigned short port, const std::string& ca_file, const std::string& path, int seconds)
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
    const auto times = full_request_times(port, ca_file, path, 1000, f.errors);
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

    const testkit::TempDir folder;
    const std::string dir = folder.path();
    const std::string www = dir + "/www";
    must("mkdir -p " + www + " " + dir + "/nginx/logs");
    std::string page(file_size, 'x');
    for (std::size_t i = 0; i < page.size(); i += 64)
        page[i] = '\n';
    testkit::write_file(www + "/page.html", page);
    // nginx's workers run as an unprivileged user: they must reach the page.
    must("chmod 755 " + dir + " " + www + " && chmod 644 " + www + "/page.html");

    // One CA, one server certificate with an encrypted key, as installed.
    const testkit::TestCerts certs = testkit::make_test_certs(dir + "/certs", "benchpass");
    testkit::write_file(dir + "/password", certs.key_password + "\n");

    // nginx as a user process on another port, same file, same certificate
    // (it must be told its port).
    const unsigned short nginx_port = testkit::free_port();
    testkit::write_file(dir + "/nginx/nginx.conf",
               "worker_processes auto;\n"
               "pid " + dir + "/nginx/nginx.pid;\n"
               "error_log " + dir + "/nginx/logs/error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n"
               "  access_log off;\n"
               "  types { text/html html; }\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(nginx_port) + " ssl;\n"
               "    ssl_certificate " + certs.cert_pem + ";\n"
               "    ssl_certificate_key " + certs.key_pem + ";\n"
               "    ssl_password_file " + dir + "/password;\n"
               "    ssl_protocols TLSv1.3;\n"
               "    ssl_session_tickets on;\n"
               "    keepalive_requests 1000000;\n"
               "    root " + www + ";\n"
               "  }\n"
               "}\n");
    std::unique_ptr<testkit::Child> nginx;
    try {
        nginx = std::make_unique<testkit::Child>(std::vector<std::string>{
            "nginx", "-p", dir + "/nginx/", "-c", dir + "/nginx/nginx.conf", "-g", "daemon off;"});
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (!nginx->wait_listening(nginx_port, std::chrono::seconds(5)))
        std::cerr << "nginx does not listen\n";

    // This server.
    runtime::Config config("none.conf");
    auto& s = config.settings;
    testkit::put_server_settings(s, certs);
    s.put("general.listener_port", "0");
    s.put("general.www", www);
    s.put("mime.html", "text/html");
    int repo = 0;
    config.registry.insert("Repo", &repo);
    boost::asio::io_context io;
    https::Server server(io, &config);
    const unsigned short port = server.local_endpoint().port();
    std::thread loop([&io] { io.run(); });

    const std::string path = "/page.html";
    std::printf("static file of %zu bytes over TLS on loopback, %d s per run, %u cores\n", file_size,
                seconds, std::thread::hardware_concurrency());
    const Figures ours = measure(port, certs.ca_pem, path, seconds);
    const Figures theirs = measure(nginx_port, certs.ca_pem, path, seconds);
    print("zov", ours);
    print("nginx", theirs);
    std::printf("both at TLS 1.3, nginx with session tickets on\n");
    std::printf("keep-alive throughput ratio (zov / nginx): %.2f (goal >= 0.9)\n",
                theirs.keep_alive_rps > 0 ? ours.keep_alive_rps / theirs.keep_alive_rps : 0);
    std::printf("new-connection rate ratio (zov / nginx): %.2f (goal >= 0.8)\n",
                theirs.new_conn_rps > 0 ? ours.new_conn_rps / theirs.new_conn_rps : 0);
    std::printf("new-connection p50 latency ratio (zov / nginx): wrk %.2f, connect to reply %.2f; "
                "zov p50 %.2f ms / %.2f ms (goal < 5 ms)\n",
                theirs.p50_ms > 0 ? ours.p50_ms / theirs.p50_ms : 0,
                theirs.full_p50_ms > 0 ? ours.full_p50_ms / theirs.full_p50_ms : 0, ours.p50_ms,
                ours.full_p50_ms);

    nginx->stop(std::chrono::seconds(30), SIGQUIT);
    // Connections still closing hold the loop's sockets; let them end first.
    for (int i = 0; i < 200 && https::Session::live_sessions() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    loop.join();
    return 0;
}
