// The road of a task, timed on one machine over loopback TLS:
//  1. round trip of a synchronous command forwarded by zovserver to a
//     zovagent (p50, p99), against the same command sent straight to the
//     agent in the same run; and of a table command that does nothing
//     (script "exit 0"), against the tool run here, one request at a time:
//     the time console and agent add;
//  2. the time from a progress line written by the tool to its first
//     appearance in a browser's task poll, with 1 and with 20 browser
//     sessions polling at once (every 500 ms, as the web UI does while a task
//     is unfinished).
//
// Usage: road_bench BUILD_DIR [round trips] [progress lines]
// It installs BUILD_DIR into a temporary folder (cmake --install), makes
// throw-away certificates, starts zovserver and one zovagent there and stops
// them at the end. bench/road_bench.sh builds and runs it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "https/codecs.h"
#include "transport/tls_session_cache.h"
#include "https/web_client.h"
#include "runtime/runner.h"
#include "bench/foreground_program.h"
#include "runtime/json.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using ptree = boost::property_tree::ptree;

// ------------------------------------------------------------------ helpers

void sh(const std::string& command)
{
    // Runs the command through the shell. Any non-zero exit throws, with the command's output
    // attached.
    const testkit::CommandResult r = testkit::run_shell(command);
    if (r.exit_code != 0)
        throw std::runtime_error("failed: " + command + "\n" + r.output);
}

// Uses the system clock, not the steady one, because watch compares this against stamps that the
// ticker script's `date +%s%N` writes in another process.
int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Picks the value at index q times the count, clamped to the last one. With 200 samples, p99 is
// index 198; with a single sample, every percentile is that sample.
std::string percentiles(std::vector<double> values)
{
    if (values.empty())
        return "no samples";
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()));
        return values[i];
    };
    char text[160];
    std::snprintf(text, sizeof text, "p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms   (n=%zu)", at(0.50),
                  at(0.99), values.back(), values.size());
    return text;
}

ptree json_of(const std::string& text)
{
    ptree tree;
    runtime::read_json_text(text, &tree);
    return tree;
}

// ------------------------------------------------------------- the client

struct Reply {
    std::string error;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Holds only the CA text. Every post builds a fresh io_context and WebClient, so no connection is
// shared between requests.
class Client {
public:
    explicit Client(std::string ca_pem) : ca_(std::move(ca_pem)) {}

    // One POST on a new connection, as the browsers' requests here are.
    Reply post(unsigned short port, const std::string& path, const std::string& body,
               const std::map<std::string, std::string>& headers) const
    {
        boost::asio::io_context io;
        https::WebClient client(io, "127.0.0.1", std::to_string(port), path, ca_);
        Reply reply;
        // The request is sent only while done still reads 0 after construction. Otherwise the
        // reply is filled from the client's fields as they already stand.
        if (client.done.load() == 0) {
            client.request_headers = headers;
            client.request_body = body;
            client();
        }
        reply.error = client.error_text;
        reply.headers = client.response_headers;
        reply.body = client.response_body;
        return reply;
    }

private:
    std::string ca_;
};

// ------------------------------------------------------------ installation

class Road {
public:
    // The order of steps matters. The tree is installed first, then certificates are made and the
    // configuration files written, and `zovserver -x` is run. Only then are both programs started,
    // after which the constructor waits for the ports they report in their logs.
    Road(const std::string& build_dir, int progress_lines) : install_(build_dir)
    {
        install_.install_all();
        certs_ = testkit::make_test_certs(install_ / "certs", "benchkey");
        ca_text_ = testkit::read_file(certs_.ca_pem);
        client_ = std::make_unique<Client>(ca_text_);
        configure(progress_lines);
        const std::string console_log = install_ / "zovserver/log/zovserver.log";
        const std::string agent_log = install_ / "zovagent/log/zovagent.log";
        // The log positions are taken before the programs start, so the port wait only reads lines
        // written by this run.
        const std::size_t console_log_start = testkit::log_mark(console_log);
        const std::size_t agent_log_start = testkit::log_mark(agent_log);
        console_ = std::make_unique<ForegroundProgram>(install_ / "zovserver/zovserver", install_ / "zovserver",
                                             install_ / "zovserver.out");
        agent_ = std::make_unique<ForegroundProgram>(install_ / "zovagent/zovagent", install_ / "zovagent",
                                           install_ / "zovagent.out",
                                           std::map<std::string, std::string>{{"ZOVCTL_STEP_MS", "10"}});
        console_port = console_->child().wait_reported_port(console_log, console_log_start, std::chrono::seconds(30));
        agent_port = agent_->child().wait_reported_port(agent_log, agent_log_start, std::chrono::seconds(30));
        // A port of 0 means none was reported within 30 seconds. The error then carries both
        // programs' captured output.
        if (console_port == 0 || agent_port == 0)
            throw std::runtime_error("a program does not listen:\n" +
                                     testkit::read_file(install_ / "zovserver.out") +
                                     testkit::read_file(install_ / "zovagent.out"));
    }

    Reply console(const std::string& path, const std::string& body, const std::string& token) const
    {
        std::map<std::string, std::string> headers;
        // Without a token, the request goes out with no Cookie header; login relies on this.
        if (!token.empty())
            headers["Cookie"] = "session_id=" + token;
        return client_->post(console_port, path, body, headers);
    }

    Reply agent(const std::string& command, const std::string& body) const
    {
        // Every agent request goes to /api/run/. The command name and the passphrase travel as
        // headers, not in the path.
        return client_->post(agent_port, "/api/run/", body,
                             {{"X-zovagent-command", command}, {"X-zovagent-passphrase", passphrase}});
    }

    // Milliseconds of the agent's command line for "standby-version" run
    // here, through the same child runner, as the agent runs it.
    double local_run_ms() const { return run_here_ms("../standby/zovctl -V --mode GUI", "GUI_TAG_START_JSON"); }

    // The same for "noop", the table command that does nothing.
    double local_noop_ms() const { return run_here_ms("../standby/noop.sh --mode GUI", ""); }

    // The next request straight to the agent makes a full TLS handshake.
    void forget_agent_session() const
    {
        // The cache entry is keyed by host, port and CA text, matching the client's own requests
        // to the agent.
        transport::TlsSessionCache::forget(transport::TlsSessionCache::key("127.0.0.1", std::to_string(agent_port), ca_text_));
    }

    // Takes the session_id value from Set-Cookie up to the first ';'. For "session_id=abc;
    // Path=/", find gives 14 and substr(11, 3) yields "abc". With no ';', the rest of the header
    // is returned. A missing header or a different prefix throws.
    std::string login(const std::string& login, const std::string& password) const
    {
        const Reply reply =
            console("/api/login", "login=" + https::url_encode(login) + "&password=" + https::url_encode(password), "");
        const std::string cookie = reply.headers.count("Set-Cookie") ? reply.headers.at("Set-Cookie") : "";
        const std::string prefix = "session_id=";
        if (cookie.compare(0, prefix.size(), prefix) != 0)
            throw std::runtime_error("login refused for " + login + ": " + reply.body + reply.error);
        return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }

    unsigned short console_port = 0;
    unsigned short agent_port = 0;
    std::string passphrase = "road-bench-passphrase";
    std::string admin_password = "road-bench-admin";

private:
    // The timer stops at wait_finished, so join is not counted. With the work directory set to
    // zovagent, the relative "../standby" paths resolve as the agent resolves them. An empty
    // expected string is found at position 0, so for noop only the exit code is checked.
    double run_here_ms(const std::string& command_line, const std::string& expected) const
    {
        runtime::Runner runner(command_line, 4096);
        runner.work_dir = install_ / "zovagent";
        const auto start = Clock::now();
        runner.start();
        runner.wait_finished();
        const double ms = ms_since(start);
        runner.join();
        if (runner.exit_code != 0 || runner.output().find(expected) == std::string::npos)
            throw std::runtime_error("local run failed: " + runner.output());
        return ms;
    }

    // Writes the console's configuration and the ticker and noop scripts, makes the scripts
    // executable and creates zovagent/tmp. It then writes the agent's configuration, whose [api]
    // section maps the command names "ticker" and "noop" to those scripts under workdir
    // ../standby.
    void configure(int progress_lines)
    {
        testkit::write_file(install_ / "zovserver/conf/zovserver.conf",
                            "[general]\n" + testkit::server_conf_lines(certs_, 0) +
                                "session_timeout=3600\n");
        // "ticker": progress lines that carry the time they were written.
        testkit::write_file(install_ / "standby/ticker.sh",
                   "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(progress_lines) +
                       " ]; do\n  printf -- '---GUI_TAG_START_PROGRESS---\\n%s\\n"
                       "---GUI_TAG_END_PROGRESS---\\n' \"$(date +%s%N)\"\n  sleep 0.25\n"
                       "  i=$((i+1))\ndone\n");
        // The ticker prints progress_lines progress blocks, one every 0.25 s. Each block carries a
        // nanosecond wall-clock stamp that watch parses back into a latency.
        testkit::write_file(install_ / "standby/noop.sh", "#!/bin/sh\nexit 0\n");
        sh("chmod 755 " + testkit::sh_quote(install_ / "standby/ticker.sh") + " " +
           testkit::sh_quote(install_ / "standby/noop.sh") + " && mkdir -p " +
           testkit::sh_quote(install_ / "zovagent/tmp"));
        testkit::write_file(install_ / "zovagent/conf/zovagent.conf",
                            "[general]\n" + testkit::server_conf_lines(certs_, 0) +
                                "passphrase=" + passphrase + "\nworkdir=../standby\n[api]\nticker=ticker.sh\nnoop=noop.sh\n");
        // `zovserver -x` must succeed before either program is started. main later logs in as
        // admin with this same password.
        const testkit::ModeResult cleared =
            install_.run(install_ / "zovserver/zovserver", {"-x", admin_password}, install_ / "zovserver");
        if (cleared.exit_code != 0)
            throw std::runtime_error("zovserver -x: " + cleared.out + cleared.err);
    }

    // install_ is declared before the program holders, so those are destroyed first and both
    // programs end before install_ goes away.
    testkit::Install install_;
    testkit::TestCerts certs_;
    std::string ca_text_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<ForegroundProgram> console_;
    std::unique_ptr<ForegroundProgram> agent_;
};

// ------------------------------------------------------------ measurements

double median(std::vector<double> values)
{
    // An empty list gives 0. For an even count, this takes the upper of the two middle values.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs count + 5 iterations and drops the first five. Each iteration times three runs back to
// back: through the console for agent 1, straight to the agent, and the command line run here.
void round_trips(const Road& road, const std::string& admin, int count)
{
    std::vector<double> forwarded, direct, local;
    for (int i = 0; i < count + 5; ++i) {
        auto start = Clock::now();
        const Reply via = road.console("/api/run/standby-version", "agentid=1", admin);
        const double via_ms = ms_since(start);
        start = Clock::now();
        const Reply straight = road.agent("standby-version", "username=admin");
        const double straight_ms = ms_since(start);
        const double local_ms = road.local_run_ms();
        // The check comes before the warm-up skip, so a failed reply throws even during warm-up.
        for (const Reply* reply : {&via, &straight}) {
            if (reply->body.find("\"errorcode\":0") == std::string::npos)
                throw std::runtime_error("command failed: " + reply->body + reply->error);
        }
        if (i < 5)
            continue;   // warm-up
        forwarded.push_back(via_ms);
        direct.push_back(straight_ms);
        local.push_back(local_ms);
    }
    std::cout << "Synchronous command (standby-version), round trip over new TLS connections:\n"
              << "  baseline: its command line run here   " << percentiles(local) << "\n"
              << "  straight to the agent                 " << percentiles(direct) << "\n"
              << "  forwarded by zovserver                " << percentiles(forwarded) << "\n";
    // The goal text is only printed; nothing here enforces it.
    std::printf("  forwarded p50 %.1f ms (goal < 20 ms) = %.2f x the local run; straight = %.2f x\n",
                median(forwarded), median(forwarded) / median(local), median(direct) / median(local));
}

// The table command that does nothing, one request at a time through
// console and agent, against its command line run here: the time the two
// programs add.
void noop_round_trips(const Road& road, const std::string& admin, int count)
{
    // Built the same way as round_trips, with five warm-up iterations dropped, but using the noop
    // command and noop.sh as the baseline.
    std::vector<double> forwarded, direct, local;
    for (int i = 0; i < count + 5; ++i) {
        auto start = Clock::now();
        const Reply via = road.console("/api/run/noop", "agentid=1", admin);
        const double via_ms = ms_since(start);
        start = Clock::now();
        const Reply straight = road.agent("noop", "username=admin");
        const double straight_ms = ms_since(start);
        const double local_ms = road.local_noop_ms();
        for (const Reply* reply : {&via, &straight}) {
            if (reply->body.find("\"errorcode\":0") == std::string::npos)
                throw std::runtime_error("noop failed: " + reply->body + reply->error);
        }
        if (i < 5)
            continue;   // warm-up
        forwarded.push_back(via_ms);
        direct.push_back(straight_ms);
        local.push_back(local_ms);
    }
    std::cout << "No-op synchronous command (script \"exit 0\"), one at a time:\n"
              << "  baseline: the tool run here           " << percentiles(local) << "\n"
              << "  straight to the agent                 " << percentiles(direct) << "\n"
              << "  through console and agent             " << percentiles(forwarded) << "\n";
    // Reports differences of medians, not per-request differences. For example, medians of 9.0 ms
    // forwarded and 2.0 ms local would print 7.0 ms added and a ratio of 4.50.
    std::printf("  added by console and agent: p50 %.1f ms (goal <= 8 ms), p50 ratio %.2f x the local run; "
                "by the agent alone: p50 %.1f ms\n",
                median(forwarded) - median(local), median(forwarded) / median(local),
                median(direct) - median(local));
}

// A request the agent answers from its settings, made as the console's
// client makes it: resuming the session of the connection before, against a
// full handshake each time, alternating.
void resumption(const Road& road, int count)
{
    // Within each iteration, the first request can resume the TLS session cached by the previous
    // iteration's second request. Forgetting the cache entry in between makes the second request a
    // full handshake.
    std::vector<double> resumed, full;
    for (int i = 0; i < count + 5; ++i) {
        auto start = Clock::now();
        const Reply again = road.agent("get-host-info", "");
        const double again_ms = ms_since(start);
        road.forget_agent_session();
        start = Clock::now();
        const Reply fresh = road.agent("get-host-info", "");
        const double fresh_ms = ms_since(start);
        for (const Reply* reply : {&again, &fresh}) {
            // get-host-info counts as answered only if the body contains an "os" key.
            if (reply->body.find("\"os\"") == std::string::npos)
                throw std::runtime_error("get-host-info failed: " + reply->body + reply->error);
        }
        if (i < 5)
            continue;
        resumed.push_back(again_ms);
        full.push_back(fresh_ms);
    }
    std::cout << "Console-to-agent request (get-host-info), a new TLS connection each:\n"
              << "  session resumed      " << percentiles(resumed) << "\n"
              << "  full handshake       " << percentiles(full) << "\n";
    // Prints 0 instead of dividing when the full-handshake median is 0.
    std::printf("  p50 ratio resumed / full handshake: %.2f (goal < 1)\n",
                median(full) > 0 ? median(resumed) / median(full) : 0);
}

// One browser session's polls while the task runs.
struct Watcher {
    // seen holds each progress stamp once, so later polls that repeat a line add no sample. polls
    // counts every poll, and error keeps only the last failure.
    std::string token;
    std::vector<double> latencies_ms;
    std::set<std::string> seen;
    int polls = 0;
    std::string error;
};

void watch(const Road& road, Watcher& watcher, const std::string& taskid, const std::atomic<bool>& stop)
{
    // Calls /api/launch-updates once before the first poll, with the watcher's session cookie.
    road.console("/api/launch-updates", "", watcher.token);
    while (!stop) {
        const Reply reply = road.console("/api/get-task-updates", "limit=7", watcher.token);
        // The arrival time is taken after the whole reply, so each latency includes that poll's
        // round trip.
        const int64_t now = wall_ns();
        ++watcher.polls;
        if (!reply.error.empty())
            watcher.error = reply.error;
        const ptree answer = json_of(reply.body);
        // An empty default tree makes a missing "data" or "progress" key an empty loop instead of
        // an exception.
        const ptree none;
        for (const auto& element : answer.get_child("data", none)) {
            const ptree& task = element.second;
            if (task.get<std::string>("agent_task_id", "") != taskid)
                continue;
            for (const auto& line : task.get_child("progress", none)) {
                const std::string stamp = line.second.data();
                if (!watcher.seen.insert(stamp).second)
                    continue;
                // A stamp that is not a number parses to 0 and is skipped. For example, a stamp of
                // 1000000000 seen at 1180000000 ns counts as 180 ms.
                const int64_t written = std::strtoll(stamp.c_str(), nullptr, 10);
                if (written > 0)
                    watcher.latencies_ms.push_back(static_cast<double>(now - written) / 1e6);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Starts a new detachable ticker task on agent 1, then runs one polling thread per session token
// until every watcher has seen every line or the deadline passes.
void progress_latency(const Road& road, const std::string& admin, const std::vector<std::string>& tokens,
                      int lines)
{
    std::vector<Watcher> watchers(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        watchers[i].token = tokens[i];
    const Reply started =
        road.console("/api/run/ticker", "agentid=1&detachable=yes", admin);
    // With '.' as the path separator, "data..taskid" means data, then its first child with an
    // empty key, then taskid. That is the taskid of the first element of the data array.
    const std::string taskid = json_of(started.body).get<std::string>("data..taskid", "");
    if (taskid.empty())
        throw std::runtime_error("ticker not started: " + started.body + started.error);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Watcher& watcher : watchers)
        threads.emplace_back([&road, &watcher, &taskid, &stop] { watch(road, watcher, taskid, stop); });
    // The tool writes a line every 250 ms; then allow the last push and poll.
    const auto deadline = Clock::now() + std::chrono::milliseconds(lines * 250 + 6000);
    while (Clock::now() < deadline) {
        bool all_seen = true;
        for (const Watcher& watcher : watchers)
            all_seen = all_seen && watcher.seen.size() >= static_cast<std::size_t>(lines);
        if (all_seen)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The stop flag is set only after the deadline or once all watchers are complete. Each thread
    // may still finish its current poll and a 500 ms sleep before join returns.
    stop = true;
    for (auto& thread : threads)
        thread.join();

    std::vector<double> all;
    std::size_t missed = 0;
    int polls = 0;
    for (const Watcher& watcher : watchers) {
        all.insert(all.end(), watcher.latencies_ms.begin(), watcher.latencies_ms.end());
        // The min keeps the count from wrapping if a watcher somehow saw more stamps than lines.
        missed += static_cast<std::size_t>(lines) - std::min<std::size_t>(lines, watcher.seen.size());
        polls += watcher.polls;
        if (!watcher.error.empty())
            std::cout << "  (a poll failed: " << watcher.error << ")\n";
    }
    std::cout << "  " << tokens.size() << " browser session(s): " << percentiles(all) << ", "
              << polls << " polls, lines never seen: " << missed << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: road_bench BUILD_DIR [round trips] [progress lines]\n";
        return 2;
    }
    // With SIGPIPE ignored, a write on a closed socket returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const int trips = argc > 2 ? std::atoi(argv[2]) : 200;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 40;
    try {
        Road road(argv[1], lines);
        const std::string admin = road.login("admin", road.admin_password);
        // Registers the local agent with the console. Every later request names agentid=1, and the
        // reply must report success or the run stops.
        const Reply added = road.console(
            "/api/agent",
            "operation=new&host=127%2E0%2E0%2E1&port=" + std::to_string(road.agent_port) +
                "&os=linux&passphrase=" + https::url_encode(road.passphrase) + "&userids=",
            admin);
        if (added.body.find("\"success\":true") == std::string::npos)
            throw std::runtime_error("agent not added: " + added.body + added.error);

        std::vector<std::string> tokens;
        // Creates users browser1 to browser20, each with the password "browser pass" (%20 decodes
        // to a space) and access to agent 1. Creation replies are not checked, but a refused login
        // throws.
        for (int i = 1; i <= 20; ++i) {
            const std::string login = "browser" + std::to_string(i);
            road.console("/api/user",
                         "operation=new&login=" + login + "&password=browser%20pass&name=" + login +
                             "&email=&role=user&agentids=1",
                         admin);
            tokens.push_back(road.login(login, "browser pass"));
        }

        round_trips(road, admin, trips);
        noop_round_trips(road, admin, trips);
        resumption(road, trips);
        std::cout << "Progress line of the tool to its first sight in a browser poll (polls every 500 ms,\n"
                     "agent pushes every 1000 ms, a line every 250 ms, "
                  << lines << " lines):\n";
        // The first run polls with one session and the second with all 20. Each run starts its own
        // ticker task.
        progress_latency(road, admin, {tokens[0]}, lines);
        progress_latency(road, admin, tokens, lines);
    } catch (const std::exception& e) {
        std::cerr << "road_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
