// Static-file serving over TLS on loopback, this server against nginx in the
// same run, both driven by wrk: requests per second on kept-alive
// connections, and the latency of one request on a new connection each time
// (TCP connect, TLS handshake, request, reply). The two servers are measured
// in paired rounds (this server, then nginx, each round) and every round's
// ratios are printed with their least, median and greatest. nginx runs TLS
// 1.3 only with session tickets on, as this server negotiates. Needs openssl,
// wrk and nginx on the PATH (bench/https_bench.sh installs them).
//
//   https_bench [seconds per run] [file size] [rounds] [archive|folder]
//
// archive (the default) serves the page from a web archive, as the console
// does ("general.www" none); folder from "general.www". Environment:
//   ZOV_BENCH_SERVER_CPUS  cores of both servers, as taskset takes them ("6,7")
//   ZOV_BENCH_CLIENT_CPUS  cores of wrk and of the latency client (the
//                          servers' cores when not given)
//   ZOV_BENCH_GZIP=1       clients accept gzip (nginx compresses, gzip on)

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

#include <sched.h>

#include <boost/asio/io_context.hpp>

#include "https/server.h"
#include "runtime/config.h"
#include "runtime/memfile.h"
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

struct Clients {
    std::string wrk;        // "wrk", or "taskset -c CPUS wrk"
    std::string headers;    // extra request header lines, each ending in CR LF
};

// Milliseconds of count sequential requests, each on a new connection, from
// the TCP connect to the last byte of the reply. wrk times a request only
// from its write, after the handshake.
std::vector<double> full_request_times(unsigned short port, const std::string& ca_file,
                                       const std::string& path, const Clients& clients, int count,
                                       std::string& errors)
{
    const testkit::HttpsClient client(port, ca_file, std::chrono::seconds(10));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + clients.headers +
                                "Connection: close\r\n\r\n";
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

std::string wrk_headers(const Clients& clients, const std::string& connection)
{
    std::string out = " -H 'Connection: " + connection + "'";
    std::size_t at = 0;
    while (at < clients.headers.size()) {
        const std::size_t end = clients.headers.find("\r\n", at);
        out += " -H '" + clients.headers.substr(at, end - at) + "'";
        at = end + 2;
    }
    return out + " ";
}

Figures measure(unsigned short port, const std::string& ca_file, const std::string& path,
                const Clients& clients, int seconds)
{
    Figures f;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    const std::string d = " -d" + std::to_string(seconds) + "s ";
    // Warm up, then kept-alive throughput.
    run(clients.wrk + " -t2 -c16 -d1s" + wrk_headers(clients, "keep-alive") + url);
    std::string out = run(clients.wrk + " -t4 -c64" + d + "--latency" + wrk_headers(clients, "keep-alive") + url);
    f.keep_alive_rps = requests_per_second(out);
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
        f.errors += "keep-alive run: " + out;
    // A new connection for every request, few at a time: per-request latency.
    out = run(clients.wrk + " -t2 -c4" + d + "--latency" + wrk_headers(clients, "close") + url);
    f.new_conn_rps = requests_per_second(out);
    f.p50_ms = percentile_ms(out, "50");
    f.p99_ms = percentile_ms(out, "99");
    if (out.find("Non-2xx") != std::string::npos)
        f.errors += "new-connection run: " + out;
    const auto times = full_request_times(port, ca_file, path, clients, 300, f.errors);
    if (!times.empty()) {
        f.full_p50_ms = times[times.size() / 2];
        f.full_p99_ms = times[times.size() * 99 / 100];
    }
    return f;
}

void print(const std::string& name, const Figures& f)
{
    std::printf("  %-6s keep-alive %8.0f req/s | new connection per request (wrk, 4 at once) "
                "%6.0f req/s, request p50 %.2f ms, p99 %.2f ms | one client, connect to reply: "
                "p50 %.2f ms, p99 %.2f ms\n",
                name.c_str(), f.keep_alive_rps, f.new_conn_rps, f.p50_ms, f.p99_ms, f.full_p50_ms,
                f.full_p99_ms);
    if (!f.errors.empty())
        std::printf("%s errors:\n%s\n", name.c_str(), f.errors.c_str());
}

double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : 0;
}

// "least / median / greatest" of values.
std::string spread(std::vector<double> values)
{
    if (values.empty())
        return "-";
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", values.front(), values[values.size() / 2],
                  values.back());
    return text;
}

// A core list as taskset takes it ("6,7", "4-7"); empty for none.
cpu_set_t cpu_set_of(const std::string& list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(at, end - at);
        const std::size_t dash = item.find('-');
        const int first = std::atoi(item.substr(0, dash).c_str());
        const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
        at = end + 1;
    }
    return set;
}

// Pins the calling thread (and the threads it starts from now on).
void pin_thread(const std::string& cpus)
{
    if (cpus.empty())
        return;
    const cpu_set_t set = cpu_set_of(cpus);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
}

std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t file_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const bool from_archive = argc > 4 ? std::string(argv[4]) != "folder" : true;
    const std::string server_cpus = env_or("ZOV_BENCH_SERVER_CPUS", "");
    const std::string client_cpus = env_or("ZOV_BENCH_CLIENT_CPUS", "");
    const bool gzip = env_or("ZOV_BENCH_GZIP", "0") == "1";

    const testkit::TempDir folder;
    const std::string dir = folder.path();
    const std::string www = dir + "/www";
    must("mkdir -p " + www + " " + dir + "/nginx/logs");
    std::string page(file_size, 'x');
    for (std::size_t i = 0; i < page.size(); i += 64)
        page[i] = '\n';
    for (std::size_t i = 1; i < page.size(); i += 7)
        page[i] = static_cast<char>('a' + i % 26);
    testkit::write_file(www + "/page.html", page);
    // nginx's workers run as an unprivileged user: they must reach the page.
    must("chmod 755 " + dir + " " + www + " && chmod 644 " + www + "/page.html");
    // The same page as the console's web archive holds its files.
    const std::string archive_file = dir + "/web.archive";
    must(std::string(ZOV_PACKARCHIVE) + " " + archive_file + " --entry /page.html=" + www + "/page.html");
    const std::string archive = testkit::read_file(archive_file);
    const runtime::MemFile web_archive(archive.data(), archive.size());

    // One CA, one server certificate with an encrypted key, as installed.
    const testkit::TestCerts certs = testkit::make_test_certs(dir + "/certs", "benchpass");
    testkit::write_file(dir + "/password", certs.key_password + "\n");

    // nginx as a user process on another port, same file, same certificate
    // (it must be told its port), one worker per core it may use.
    const cpu_set_t server_set = cpu_set_of(server_cpus);
    const int workers = server_cpus.empty() ? 0 : CPU_COUNT(&server_set);
    const unsigned short nginx_port = testkit::free_port();
    testkit::write_file(dir + "/nginx/nginx.conf",
               "worker_processes " + (workers > 0 ? std::to_string(workers) : std::string("auto")) + ";\n"
               "pid " + dir + "/nginx/nginx.pid;\n"
               "error_log " + dir + "/nginx/logs/error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n"
               "  access_log off;\n"
               "  types { text/html html; }\n" +
               std::string(gzip ? "  gzip on;\n" : "") +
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
    std::vector<std::string> nginx_argv{"nginx", "-p", dir + "/nginx/", "-c", dir + "/nginx/nginx.conf",
                                        "-g", "daemon off;"};
    if (!server_cpus.empty())
        nginx_argv.insert(nginx_argv.begin(), {"taskset", "-c", server_cpus});
    std::unique_ptr<testkit::Child> nginx;
    try {
        nginx = std::make_unique<testkit::Child>(nginx_argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (!nginx->wait_listening(nginx_port, std::chrono::seconds(5)))
        std::cerr << "nginx does not listen\n";

    // This server, on the servers' cores: its event loop and every
    // connection thread start from threads pinned there.
    pin_thread(server_cpus);
    runtime::Config config("none.conf");
    auto& s = config.settings;
    testkit::put_server_settings(s, certs);
    s.put("general.listener_port", "0");
    s.put("general.www", from_archive ? std::string("none") : www);
    s.put("mime.html", "text/html");
    int repo = 0;
    config.registry.insert("Repo", &repo);
    boost::asio::io_context io;
    https::Server server(io, &config,
                         https::Server::session_factory<https::Session>(&web_archive));
    const unsigned short port = server.local_endpoint().port();
    std::thread loop([&io] { io.run(); });
    // The clients: the latency client on this thread, wrk as its child.
    pin_thread(client_cpus);

    Clients clients;
    clients.wrk = client_cpus.empty() ? "wrk" : "taskset -c " + client_cpus + " wrk";
    if (gzip)
        clients.headers = "Accept-Encoding: gzip\r\n";

    const std::string path = "/page.html";
    std::printf("static file of %zu bytes from the %s over TLS on loopback, %d s per run, %d paired "
                "rounds, %u cores; servers on cores %s, clients on cores %s; clients %s gzip\n",
                file_size, from_archive ? "web archive" : "web folder", seconds, rounds,
                std::thread::hardware_concurrency(), server_cpus.empty() ? "any" : server_cpus.c_str(),
                client_cpus.empty() ? (server_cpus.empty() ? "any" : server_cpus.c_str()) : client_cpus.c_str(), gzip ? "accept" : "do not accept");
    std::vector<double> keep_alive, new_conn, wrk_p50, full_p50;
    for (int round = 1; round <= rounds; ++round) {
        const Figures ours = measure(port, certs.ca_pem, path, clients, seconds);
        const Figures theirs = measure(nginx_port, certs.ca_pem, path, clients, seconds);
        std::printf("round %d:\n", round);
        print("zov", ours);
        print("nginx", theirs);
        keep_alive.push_back(ratio(ours.keep_alive_rps, theirs.keep_alive_rps));
        new_conn.push_back(ratio(ours.new_conn_rps, theirs.new_conn_rps));
        wrk_p50.push_back(ratio(ours.p50_ms, theirs.p50_ms));
        full_p50.push_back(ratio(ours.full_p50_ms, theirs.full_p50_ms));
        std::printf("  ratios zov / nginx: keep-alive %.2f, new connection %.2f\n", keep_alive.back(),
                    new_conn.back());
        std::fflush(stdout);
    }
    std::printf("both at TLS 1.3, nginx with session tickets on; ratios zov / nginx over %d rounds, "
                "least / median / greatest:\n", rounds);
    std::printf("keep-alive throughput: %s (goal >= 0.9)\n", spread(keep_alive).c_str());
    std::printf("new-connection rate: %s (goal >= 0.8)\n", spread(new_conn).c_str());
    std::printf("new-connection p50 latency: wrk %s, connect to reply %s\n", spread(wrk_p50).c_str(),
                spread(full_p50).c_str());

    nginx->stop(std::chrono::seconds(30), SIGQUIT);
    // Connections still closing hold the loop's sockets; let them end first.
    for (int i = 0; i < 200 && https::Session::live_sessions() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    loop.join();
    return 0;
}
