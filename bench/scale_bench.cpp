// The console's cost as the work grows, measured from outside over loopback
// TLS with real programs: a zovserver, N zovagent processes (each bound to
// port 0), M browser-like sessions and R stored tasks (the repository filled
// while the console is stopped). Each table prints its figures and their
// ratio to the smallest case of the same run:
//  1. stored tasks (1,000 / 10,000 / 100,000; 20 sessions): the first poll
//     of a new session (limit 7), the task history (no limit), launch-updates
//     (the page's first request) and the console's start-up;
//  2. agents (1 / 8 / 32): launch-updates;
//  3. browser sessions (1 / 20 / 100) polling every 500 ms while a task runs:
//     poll times, failed requests, the console's CPU;
//  4. a progress line of the tool to its first sight in a browser's poll
//     (limit 7, every 500 ms after each answer, as the page polls), 20
//     sessions;
//  5. start-up with 1,000 / 100,000 / 1,000,000 stored tasks, and the first
//     poll and launch-updates after it (not run unless named in
//     ZOV_SCALE_ONLY: filling a million rows takes a while);
//  6. a working day: with the largest R stored, sessions that opened the
//     task history (and so were shown every task finished) poll as a
//     dashboard does; the console's CPU per poll against that of sessions
//     that only opened the dashboard.
//
// Usage: scale_bench BUILD_DIR [seconds per case, default 8] [largest R,
// default 100000]. The load of the machine (loadavg) is printed at the start
// of every table. Settings in the environment:
//   ZOV_SCALE_ONLY=12346    the tables to run;
//   ZOV_SCALE_PERF=FILE     `perf record -g` of the console for the case of
//                           100 sessions, into FILE;
//   ZOV_SCALE_CONSOLE=PATH  another zovserver measured in place of the build's;
//   ZOV_SCALE_SOURCES=N     sessions spread over N loopback addresses (else
//                           all from 127.0.0.1, an office behind one address);
//   ZOV_SCALE_DEBUG=1       full logs, copied to /tmp/scale_bench.* with the
//                           repository at the end of table 4;
//   ZOV_SCALE_STORED=1000,... the stored task counts of table 1 (else 1,000,
//                           a tenth of the largest R and the largest R);
//   ZOV_SCALE_AGENTS=1,8,32 the agent counts of table 2, and
//   ZOV_SCALE_LAUNCHES=25   launch-updates per count (the first 5 not counted),
//                           e.g. for a profile of one count.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "https/codecs.h"
#include "runtime/gzip.h"
#include "tests/testkit/child.h"
#include "bench/foreground_program.h"
#include "runtime/json.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using ptree = boost::property_tree::ptree;

double seconds_per_case = 8;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

std::string load_text()
{
    return testkit::read_file("/proc/loadavg").substr(0, 14);
}

ptree json_of(const std::string& text)
{
    ptree tree;
    runtime::read_json_text(text, &tree);
    return tree;
}

// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Reply {
    std::string error;
    std::map<std::string, std::string> headers;
    std::string body;
    bool ok() const { return error.empty() && body.find("\"success\":true") != std::string::npos; }
};

// What a browser keeps between its requests to one server: its trust store,
// loaded once, and the TLS session of its last connection, which it offers
// again so that the next handshake is an abbreviated one. Each sending
// thread (a browser session of the benchmark) has its own.
class BrowserTls {
public:
    explicit BrowserTls(const std::string& ca_file) : context_(testkit::client_context(ca_file)) {}
    ~BrowserTls() { SSL_SESSION_free(session_); }
    BrowserTls(const BrowserTls&) = delete;
    BrowserTls& operator=(const BrowserTls&) = delete;

    static BrowserTls& of_this_thread(const std::string& ca_file)
    {
        thread_local std::map<std::string, std::unique_ptr<BrowserTls>> kept;
        auto& tls = kept[ca_file];
        if (!tls)
            tls = std::make_unique<BrowserTls>(ca_file);
        return *tls;
    }

    std::unique_ptr<testkit::TlsConnection> connect(int fd)
    {
        return std::make_unique<testkit::TlsConnection>(fd, context_, session_);
    }
    // After a reply: the session tickets came with it. OpenSSL makes the
    // session of a connection freed without a close notification unfit
    // for resumption; a browser keeps it, so the close is marked as sent
    // (nothing goes out) and every later poll's handshake is abbreviated.
    void keep(testkit::TlsConnection& connection)
    {
        SSL_set_shutdown(connection.ssl(), SSL_get_shutdown(connection.ssl()) | SSL_SENT_SHUTDOWN);
        if (SSL_SESSION* session = SSL_get1_session(connection.ssl())) {
            SSL_SESSION_free(session_);
            session_ = session;
        }
    }

private:
    testkit::SslContext context_;
    SSL_SESSION* session_ = nullptr;
};

// One POST on a new connection from 127.0.0.(1 + source), as a browser
// sends it (gzip accepted, the last TLS session offered again); the
// console's per-address cap counts each source apart.
Reply post(const std::string& ca_file, unsigned short port, const std::string& path, const std::string& body,
           const std::string& token, unsigned source = 0)
{
    Reply reply;
    try {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000001u + source);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(0x7f000001u);
        remote.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
        BrowserTls& tls = BrowserTls::of_this_thread(ca_file);
        const std::unique_ptr<testkit::TlsConnection> connected = tls.connect(fd);
        testkit::TlsConnection& connection = *connected;
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n";
        if (!token.empty())
            request += "Cookie: session_id=" + token + "\r\n";
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        connection.send(request);
        const std::string text = connection.read_reply(60000);
        tls.keep(connection);
        const std::size_t head_end = text.find("\r\n\r\n");
        if (head_end == std::string::npos)
            throw std::runtime_error("no answer " + connection.error);
        std::istringstream head(text.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        if (line.compare(0, 12, "HTTP/1.1 200") != 0 && line.compare(0, 12, "HTTP/1.1 307") != 0)
            reply.error = line;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size())
                reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        reply.body = text.substr(head_end + 4);
        if (reply.headers["Content-Encoding"] == "gzip")
            reply.body = runtime::gunzip_string(reply.body);
    } catch (const std::exception& e) {
        reply.error = e.what();
    }
    return reply;
}

// ------------------------------------------------------------ the programs

// Full logs with ZOV_SCALE_DEBUG set (and the installation kept).
std::string debug_line()
{
    return std::getenv("ZOV_SCALE_DEBUG") ? "debug=5\n" : "";
}

class Site {
public:
    // ticker_lines: how long the tool's task runs (a line every 250 ms).
    Site(const std::string& build_dir, int ticker_lines) : install_(build_dir)
    {
        install_.install_all();
        certs_ = testkit::make_test_certs(install_ / "certs", "benchkey");
        // "ticker": a progress line every 250 ms that carries when it was written.
        testkit::write_file(install_ / "standby/ticker.sh",
                            "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(ticker_lines) + " ]; do\n"
                            "  printf -- '---GUI_TAG_START_PROGRESS---\\n%s\\n---GUI_TAG_END_PROGRESS---\\n' "
                            "\"$(date +%s%N)\"\n  sleep 0.25\n  i=$((i+1))\ndone\n");
        sh("chmod 755 " + testkit::sh_quote(install_ / "standby/ticker.sh"));
        // ZOV_SCALE_CONSOLE: another build of zovserver measured in its place.
        if (const char* other = std::getenv("ZOV_SCALE_CONSOLE"))
            sh("cp " + testkit::sh_quote(other) + " " + testkit::sh_quote(install_ / "zovserver/zovserver"));
        testkit::write_file(install_ / "zovserver/conf/zovserver.conf",
                            "[general]\n" + testkit::server_conf_lines(certs_, 0) +
                                "session_timeout=3600\nautopurge=10000000\n" + debug_line());
    }

    // N agents running, started afresh (so no agent still pushes to the
    // consoles of earlier cases).
    void agents(std::size_t n)
    {
        agents_.clear();
        agent_ports.clear();
        while (agents_.size() < n) {
            const std::string folder = "zovagent" + std::to_string(agents_.size() + 1);
            if (agents_.size() >= installed_agents_) {
                install_.add_program("agent/zovagent", folder);
                sh("mkdir -p " + testkit::sh_quote(install_ / (folder + "/tmp")));
                testkit::write_file(install_ / (folder + "/conf/zovagent.conf"),
                                    "[general]\n" + testkit::server_conf_lines(certs_, 0) + "passphrase=" +
                                        passphrase + "\nworkdir=../standby\n" + debug_line() +
                                        "[api]\nticker=ticker.sh\n");
                ++installed_agents_;
            }
            const std::string log = install_ / (folder + "/log/zovagent.log");
            const std::size_t mark = testkit::log_mark(log);
            agents_.push_back(std::make_unique<ForegroundProgram>(install_ / (folder + "/zovagent"), install_ / folder,
                                                        install_ / (folder + ".out")));
            const unsigned short port =
                agents_.back()->child().wait_reported_port(log, mark, std::chrono::seconds(60));
            if (port == 0)
                throw std::runtime_error("agent does not listen: " + testkit::read_file(install_ / (folder + ".out")));
            agent_ports.push_back(port);
        }
    }

    // The console stopped, its repository made anew and filled with
    // `stored` finished tasks of agent 1, started again. Start-up in ms.
    double restart_console(long stored)
    {
        console_.reset();
        const testkit::ModeResult cleared =
            install_.run(install_ / "zovserver/zovserver", {"-x", admin_password}, install_ / "zovserver");
        if (cleared.exit_code != 0)
            throw std::runtime_error("zovserver -x: " + cleared.out + cleared.err);
        fill(stored);
        const std::string log = install_ / "zovserver/log/zovserver.log";
        const std::size_t mark = testkit::log_mark(log);
        const auto start = Clock::now();
        console_ = std::make_unique<ForegroundProgram>(install_ / "zovserver/zovserver", install_ / "zovserver",
                                             install_ / "zovserver.out");
        console_port = console_->child().wait_reported_port(log, mark, std::chrono::seconds(600));
        const double ms = ms_since(start);
        if (console_port == 0)
            throw std::runtime_error("console does not listen: " + testkit::read_file(install_ / "zovserver.out"));
        admin = login("admin", admin_password);
        return ms;
    }

    // Agents 1..n registered, and `users` users granted all of them; their tokens.
    std::vector<std::string> accounts(std::size_t n, std::size_t users)
    {
        std::string ids;
        for (std::size_t i = 0; i < n; ++i) {
            const Reply added = console("/api/agent",
                                        "operation=new&host=127%2E0%2E0%2E1&port=" + std::to_string(agent_ports[i]) +
                                            "&os=linux&passphrase=" + https::url_encode(passphrase) + "&userids=",
                                        admin);
            if (!added.ok())
                throw std::runtime_error("agent not added: " + added.body + added.error);
            ids += (ids.empty() ? "" : ",") + std::to_string(i + 1);
        }
        std::vector<std::string> tokens;
        for (std::size_t u = 1; u <= users; ++u) {
            const std::string name = "browser" + std::to_string(u);
            const Reply made = console("/api/user",
                                       "operation=new&login=" + name + "&password=browser%20pass%201&name=" + name +
                                           "&email=&role=user&agentids=" + https::url_encode(ids),
                                       admin);
            if (!made.ok())
                throw std::runtime_error("user not added: " + made.body + made.error);
            tokens.push_back(login(name, "browser pass 1"));
        }
        return tokens;
    }

    std::string login(const std::string& name, const std::string& password) const
    {
        const Reply reply =
            console("/api/login", "login=" + https::url_encode(name) + "&password=" + https::url_encode(password), "");
        const auto cookie = reply.headers.find("Set-Cookie");
        const std::string prefix = "session_id=";
        if (cookie == reply.headers.end() || cookie->second.compare(0, prefix.size(), prefix) != 0)
            throw std::runtime_error("login refused for " + name + ": " + reply.body + reply.error);
        return cookie->second.substr(prefix.size(), cookie->second.find(';') - prefix.size());
    }

    // source: the request comes from 127.0.0.(1 + source).
    Reply console(const std::string& path, const std::string& body, const std::string& token,
                  unsigned source = 0) const
    {
        return post(certs_.ca_pem, console_port, path, body, token, source);
    }

    // A ticker task on agent 1; its agent task id.
    std::string start_ticker()
    {
        const Reply started = console("/api/run/ticker", "agentid=1&detachable=yes", admin);
        const std::string id = json_of(started.body).get<std::string>("data..taskid", "");
        if (id.empty())
            throw std::runtime_error("ticker not started: " + started.body + started.error);
        return id;
    }

    pid_t console_pid() { return console_->child().pid(); }

    // The logs and the repository kept, with ZOV_SCALE_DEBUG set.
    void dump_logs() const
    {
        if (!std::getenv("ZOV_SCALE_DEBUG"))
            return;
        for (const char* log : {"zovagent1/log/zovagent.log", "zovserver/log/zovserver.log"}) {
            const std::string copy = "/tmp/scale_bench." + std::string(log).substr(0, std::string(log).find('/'));
            testkit::write_file(copy, testkit::read_file(install_ / log));
            std::cerr << "log kept in " << copy << "\n";
        }
        testkit::run_shell("cp " + testkit::sh_quote(install_ / "zovserver/conf") + "/zovserver.db* /tmp/");
    }

    unsigned short console_port = 0;
    std::vector<unsigned short> agent_ports;
    std::string admin;
    const std::string passphrase = "scale-bench-passphrase";
    const std::string admin_password = "scale-bench-admin";

private:
    static void sh(const std::string& command)
    {
        const testkit::CommandResult r = testkit::run_shell(command);
        if (r.exit_code != 0)
            throw std::runtime_error("failed: " + command + "\n" + r.output);
    }

    // Finished tasks of agent 1 in the table's own columns, a second apart,
    // all older than anything the agents start now, numbered past the
    // agent's own task ids.
    void fill(long stored)
    {
        SQLite::Database db(install_ / "zovserver/conf/zovserver.db", SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db,
                                 "INSERT INTO tasks (agent_id, agent_task_id, started, finished, modified, data) "
                                 "VALUES (1, ?, datetime('2025-01-01', ?), datetime('2025-01-01', ?), "
                                 "datetime('2025-01-01', ?), ?)");
        for (long i = 1; i <= stored; ++i) {
            const std::string at = "+" + std::to_string(i) + " seconds";
            const std::string end = "+" + std::to_string(i + 30) + " seconds";
            insert.reset();
            insert.bind(1, static_cast<int64_t>(10000000 + i));
            insert.bind(2, at);
            insert.bind(3, end);
            insert.bind(4, end);
            insert.bind(5, "{\"id\":" + std::to_string(i) +
                               ",\"cmd\":\"zovctl sync --mode GUI -q alpha\",\"host\":\"127.0.0.1\","
                               "\"username\":\"admin\",\"qcf\":\"alpha\",\"started\":\"2025-01-01\","
                               "\"finished\":\"2025-01-01\",\"errorcode\":0,\"errors\":null,\"progress\":"
                               "[\"Copying block 1 of 3\",\"Copying block 2 of 3\",\"Copying block 3 of 3\"],"
                               "\"JSON\":{\"done\":1,\"qcf\":\"alpha\"}}");
            insert.exec();
        }
        transaction.commit();
    }

    testkit::Install install_;
    testkit::TestCerts certs_;
    std::unique_ptr<ForegroundProgram> console_;
    std::vector<std::unique_ptr<ForegroundProgram>> agents_;
    std::size_t installed_agents_ = 0;
};

// ------------------------------------------------------------ measurements

struct Samples {
    std::mutex mutex;
    std::vector<double> ms;
    long failed = 0;
    std::string first_failure;
    void add(double value, const Reply& reply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reply.ok()) {
            ms.push_back(value);
        } else {
            if (failed++ == 0)
                first_failure = reply.error + " " + reply.body.substr(0, 200);
        }
    }
};

std::string figure(const std::vector<double>& values)
{
    char text[64];
    std::snprintf(text, sizeof text, "%8.1f / %8.1f", quantile(values, 0.5), quantile(values, 0.99));
    return text;
}

std::string ratio(double value, double base)
{
    char text[32];
    std::snprintf(text, sizeof text, "%6.2fx", base > 0 ? value / base : 0.0);
    return text;
}

// The loopback address a session's requests come from: all from one (an
// office behind one address), or with ZOV_SCALE_SOURCES=N from N of them.
unsigned source(std::size_t session)
{
    const char* sources = std::getenv("ZOV_SCALE_SOURCES");
    const long n = sources ? std::atol(sources) : 1;
    return n > 1 ? static_cast<unsigned>(session % static_cast<std::size_t>(n)) : 0;
}

// Runs body(session index) on `sessions` threads until the case's time is up.
void for_sessions(std::size_t sessions, const std::function<void(std::size_t, Clock::time_point)>& body)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds_per_case));
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < sessions; ++s)
        threads.emplace_back([&, s] { body(s, end); });
    for (auto& thread : threads)
        thread.join();
}

void stored_tasks(Site& site, const std::vector<long>& sizes)
{
    std::cout << "\n1. Stored tasks (1 agent, 20 sessions; load " << load_text() << ")\n"
              << "   R          first poll p50/p99 ms   history p50/p99 ms      launch-updates p50/p99   "
                 "start-up ms   ratios (first poll p50, history p50, launch p50, start-up)\n";
    struct Row {
        long r;
        double first50, history50, launch50, startup;
        std::string text;
    };
    std::vector<Row> rows;
    for (long r : sizes) {
        site.agents(1);
        const double startup = site.restart_console(r);
        const std::vector<std::string> tokens = site.accounts(1, 20);
        Samples first, history, launch;
        for_sessions(tokens.size(), [&](std::size_t s, Clock::time_point end) {
            const std::string name = "browser" + std::to_string(s + 1);
            for (int round = 0; Clock::now() < end; ++round) {
                // A new session has been shown nothing: its first poll
                // answers the newest tasks at once.
                const std::string token = site.login(name, "browser pass 1");
                auto start = Clock::now();
                Reply reply = site.console("/api/get-task-updates", "limit=7", token);
                first.add(ms_since(start), reply);
                if (s == 0) {
                    start = Clock::now();
                    reply = site.console("/api/launch-updates", "", token);
                    launch.add(ms_since(start), reply);
                }
                if (s == 1 && round % 4 == 0) {
                    start = Clock::now();
                    reply = site.console("/api/get-task-updates", "", site.login(name, "browser pass 1"));
                    history.add(ms_since(start), reply);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        Row row{r, quantile(first.ms, 0.5), quantile(history.ms, 0.5), quantile(launch.ms, 0.5), startup, ""};
        char line[256];
        std::snprintf(line, sizeof line, "   %-9ld %s       %s       %s   %9.0f", r, figure(first.ms).c_str(),
                      figure(history.ms).c_str(), figure(launch.ms).c_str(), startup);
        row.text = line;
        if (first.failed + history.failed + launch.failed > 0)
            row.text += "   failed: " + std::to_string(first.failed + history.failed + launch.failed) + " (" +
                        first.first_failure + history.first_failure + launch.first_failure + ")";
        rows.push_back(row);
    }
    for (const Row& row : rows)
        std::cout << row.text << "   " << ratio(row.first50, rows[0].first50) << " "
                  << ratio(row.history50, rows[0].history50) << " " << ratio(row.launch50, rows[0].launch50) << " "
                  << ratio(row.startup, rows[0].startup) << "\n";
}

void agents(Site& site, const std::vector<std::size_t>& counts)
{
    std::cout << "\n2. Agents (1 session; load " << load_text() << ")\n"
              << "   N     launch-updates p50/p99 ms   ratio p50\n";
    double base = 0;
    for (std::size_t n : counts) {
        site.agents(n);
        site.restart_console(0);
        site.accounts(n, 0);
        Samples launch;
        const char* launches = std::getenv("ZOV_SCALE_LAUNCHES");
        const int rounds = launches ? std::max(6, std::atoi(launches)) : 25;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            const Reply reply = site.console("/api/launch-updates", "", site.admin);
            const double ms = ms_since(start);
            const ptree answer = json_of(reply.body);
            const auto data = answer.get_child_optional("data");
            const ptree answers = data && !data->empty() ? data->front().second : ptree();
            if (i >= 5 && answers.size() == n)
                launch.add(ms, reply);
            else if (i >= 5)
                launch.add(ms, Reply{"answers for " + std::to_string(answers.size()) + " agents", {}, reply.body});
        }
        if (base == 0)
            base = quantile(launch.ms, 0.5);
        std::cout << "   " << n << (n < 10 ? "     " : "    ") << figure(launch.ms) << "         "
                  << ratio(quantile(launch.ms, 0.5), base);
        if (launch.failed)
            std::cout << "   failed: " << launch.failed << " (" << launch.first_failure << ")";
        std::cout << "\n";
    }
}

void sessions(Site& site, const std::vector<std::size_t>& counts)
{
    std::cout << "\n3. Browser sessions polling every 500 ms while a task runs (task history poll, answered at\n"
                 "   once; 100 tasks stored; sources "
              << (std::getenv("ZOV_SCALE_SOURCES") ? std::getenv("ZOV_SCALE_SOURCES") : "1") << "; load "
              << load_text() << ")\n"
              << "   M      poll p50/p99 ms       polls   failed   console cores   ratio p50\n";
    double base = 0;
    for (std::size_t m : counts) {
        site.agents(1);
        site.restart_console(100);
        const std::vector<std::string> tokens = site.accounts(1, m);
        site.start_ticker();
        Samples polls;
        const pid_t pid = site.console_pid();
        std::unique_ptr<testkit::Child> perf;
        const char* perf_file = std::getenv("ZOV_SCALE_PERF");
        if (perf_file && m == counts.back())
            perf = std::make_unique<testkit::Child>(std::vector<std::string>{
                "perf", "record", "-F", "499", "-g", "-p", std::to_string(pid), "-o", perf_file, "--", "sleep",
                std::to_string(static_cast<int>(seconds_per_case) - 1)});
        const double cpu_before = cpu_seconds(pid);
        const auto start_all = Clock::now();
        for_sessions(m, [&](std::size_t s, Clock::time_point end) {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                const Reply reply = site.console("/api/get-task-updates", "", tokens[s], source(s));
                polls.add(ms_since(start), reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        const double cores = (cpu_seconds(pid) - cpu_before) / (ms_since(start_all) / 1000);
        if (perf)
            perf->finish(std::chrono::seconds(60));
        if (base == 0)
            base = quantile(polls.ms, 0.5);
        std::printf("   %-5zu %s   %7zu   %6ld   %13.2f   %s", m, figure(polls.ms).c_str(), polls.ms.size(),
                    polls.failed, cores, ratio(quantile(polls.ms, 0.5), base).c_str());
        if (polls.failed)
            std::printf("   (%s)", polls.first_failure.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
}

void progress(Site& site, std::size_t m)
{
    std::cout << "\n4. A progress line of the tool to its first sight in a poll (limit 7, the next poll 500 ms\n"
                 "   after each answer; the agent pushes every 1000 ms; load "
              << load_text() << ")\n";
    site.agents(1);
    site.restart_console(100);
    const std::vector<std::string> tokens = site.accounts(1, m);
    const int lines = static_cast<int>(seconds_per_case * 4);

    std::vector<std::set<std::string>> seen(m);
    Samples latency;
    std::atomic<long> polls{0};
    std::atomic<bool> started{false};
    std::string task;
    std::mutex task_mutex;
    for_sessions(m + 1, [&](std::size_t s, Clock::time_point) {
        if (s == m) {
            std::lock_guard<std::mutex> lock(task_mutex);
            task = site.start_ticker();
            started = true;
            return;
        }
        site.console("/api/launch-updates", "", tokens[s], source(s));
        const auto end = Clock::now() + std::chrono::milliseconds(lines * 250 + 4000);
        while (Clock::now() < end) {
            const Reply reply = site.console("/api/get-task-updates", "limit=7", tokens[s], source(s));
            const int64_t now = wall_ns();
            ++polls;
            if (!reply.ok())
                latency.add(0, reply);
            std::string id;
            if (started) {
                std::lock_guard<std::mutex> lock(task_mutex);
                id = task;
            }
            const ptree answer = json_of(reply.body);
            const ptree none;
            for (const auto& element : answer.get_child("data", none)) {
                if (id.empty() || element.second.get<std::string>("agent_task_id", "") != id)
                    continue;
                for (const auto& line : element.second.get_child("progress", none)) {
                    if (!seen[s].insert(line.second.data()).second)
                        continue;
                    const int64_t written = std::strtoll(line.second.data().c_str(), nullptr, 10);
                    if (written > 0)
                        latency.add(static_cast<double>(now - written) / 1e6, Reply{"", {}, "\"success\":true"});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    site.dump_logs();
    std::printf("   %zu sessions: p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu lines seen, %ld polls, %ld failed)\n", m,
                quantile(latency.ms, 0.5), quantile(latency.ms, 0.99), quantile(latency.ms, 1.0), latency.ms.size(),
                polls.load(), latency.failed);
}

// A comma list of counts, or fallback when text is null.
std::vector<std::size_t> counts_from(const char* text, std::vector<std::size_t> fallback)
{
    if (!text)
        return fallback;
    std::vector<std::size_t> counts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (std::atol(item.c_str()) > 0)
            counts.push_back(static_cast<std::size_t>(std::atol(item.c_str())));
    return counts.empty() ? fallback : counts;
}

void startup(Site& site, const std::vector<long>& sizes)
{
    std::cout << "\n5. Start-up with many stored tasks (1 agent; load " << load_text() << ")\n"
              << "   R           start-up ms   first poll ms   launch-updates ms   ratio start-up\n";
    double base = 0;
    for (long r : sizes) {
        site.agents(1);
        const double ms = site.restart_console(r);
        const std::vector<std::string> tokens = site.accounts(1, 1);
        auto start = Clock::now();
        const Reply poll = site.console("/api/get-task-updates", "limit=7", tokens[0]);
        const double poll_ms = ms_since(start);
        start = Clock::now();
        const Reply launch = site.console("/api/launch-updates", "", tokens[0]);
        const double launch_ms = ms_since(start);
        if (base == 0)
            base = ms;
        std::printf("   %-10ld %12.0f %15.1f %19.1f   %s%s\n", r, ms, poll_ms, launch_ms, ratio(ms, base).c_str(),
                    poll.ok() && launch.ok() ? "" : "   (a request failed)");
        std::fflush(stdout);
    }
}

// Console CPU ms per poll of sessions that poll as the dashboard does
// ("limit" 7, the next poll when the answer came), each on a thread, for the
// case's time.
double cpu_ms_per_poll(Site& site, const std::vector<std::string>& tokens, long& failed)
{
    const pid_t pid = site.console_pid();
    std::atomic<long> polls{0};
    std::atomic<long> failures{0};
    const double before = cpu_seconds(pid);
    for_sessions(tokens.size(), [&](std::size_t s, Clock::time_point end) {
        while (Clock::now() < end) {
            const Reply reply = site.console("/api/get-task-updates", "limit=7", tokens[s], source(s));
            ++(reply.ok() ? polls : failures);
        }
    });
    failed += failures;
    return polls > 0 ? (cpu_seconds(pid) - before) * 1000 / static_cast<double>(polls.load()) : 0;
}

void working_day(Site& site, long stored)
{
    constexpr std::size_t kSessions = 4;
    std::cout << "\n6. A working day (" << stored << " tasks stored, 1 agent, " << kSessions
              << " sessions of each kind polling \"limit\" 7\n   back to back; load " << load_text() << ")\n"
              << "   sessions                          console CPU ms per poll   ratio\n";
    site.agents(1);
    site.restart_console(stored);
    const std::vector<std::string> tokens = site.accounts(1, 2 * kSessions);
    const std::vector<std::string> fresh(tokens.begin(), tokens.begin() + kSessions);
    const std::vector<std::string> opened(tokens.begin() + kSessions, tokens.end());
    long failed = 0;
    for (const std::string& token : tokens) {
        site.console("/api/launch-updates", "", token);
        // Each has been shown the newest tasks once, as a dashboard has.
        failed += site.console("/api/get-task-updates", "limit=7", token).ok() ? 0 : 1;
    }
    for (const std::string& token : opened)
        failed += site.console("/api/get-task-updates", "", token).ok() ? 0 : 1;
    // Two rounds each, in turn, so that a change of the machine's load
    // falls on both kinds alike.
    double fresh_ms = 0, opened_ms = 0;
    for (int round = 0; round < 2; ++round) {
        fresh_ms += cpu_ms_per_poll(site, fresh, failed) / 2;
        opened_ms += cpu_ms_per_poll(site, opened, failed) / 2;
    }
    std::printf("   dashboard only                    %10.2f            %s\n", fresh_ms,
                ratio(fresh_ms, fresh_ms).c_str());
    std::printf("   opened the history first          %10.2f            %s%s\n", opened_ms,
                ratio(opened_ms, fresh_ms).c_str(), failed ? ("   failed: " + std::to_string(failed)).c_str() : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: scale_bench BUILD_DIR [seconds per case] [largest R]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 2)
        seconds_per_case = std::atof(argv[2]);
    const long largest = argc > 3 ? std::atol(argv[3]) : 100000;
    const char* only = std::getenv("ZOV_SCALE_ONLY");  // "12346": the tables to run
    const auto runs = [&](char table) { return !only || std::string(only).find(table) != std::string::npos; };
    try {
        Site site(argv[1], static_cast<int>(seconds_per_case * 4) + 40);
        std::cout << "scale_bench: " << seconds_per_case << " s per case, " << std::thread::hardware_concurrency()
                  << " cores, load " << load_text() << "\n";
        if (runs('1')) {
            std::vector<long> stored;
            for (std::size_t r : counts_from(std::getenv("ZOV_SCALE_STORED"),
                                             {1000, static_cast<std::size_t>(largest / 10),
                                              static_cast<std::size_t>(largest)}))
                stored.push_back(static_cast<long>(r));
            stored_tasks(site, stored);
        }
        if (runs('2'))
            agents(site, counts_from(std::getenv("ZOV_SCALE_AGENTS"), {1, 8, 32}));
        if (runs('3'))
            sessions(site, {1, 20, 100});
        if (runs('4'))
            progress(site, 20);
        if (only && runs('5'))
            startup(site, {1000, 100000, 1000000});
        if (runs('6'))
            working_day(site, largest);
    } catch (const std::exception& e) {
        std::cerr << "scale_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
