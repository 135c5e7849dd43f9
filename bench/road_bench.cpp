// The road of a task, timed on one machine over loopback TLS:
//  1. round trip of a synchronous command forwarded by zovserver to a
//     zovagent (p50, p99), against the same command sent straight to the
//     agent in the same run;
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "https/codecs.h"
#include "https/web_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using ptree = boost::property_tree::ptree;

// ------------------------------------------------------------------ helpers

std::string shell_quoted(const std::string& arg)
{
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void sh(const std::string& command)
{
    if (std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

unsigned short free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool port_open(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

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
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        tree.clear();
    }
    return tree;
}

// A program running in its own process group, stopped on destruction.
class Process {
public:
    Process(const std::string& program, const std::string& folder, const std::string& output,
            const std::map<std::string, std::string>& env = {})
    {
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(127);
            for (const auto& entry : env)
                ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "-d", "start", "-i", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Process()
    {
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    pid_t pid_ = -1;
};

// ------------------------------------------------------------- the client

struct Reply {
    std::string error;
    std::map<std::string, std::string> headers;
    std::string body;
};

class Client {
public:
    explicit Client(std::string ca_pem) : ca_(std::move(ca_pem)) {}

    // One POST on a new connection, as the browsers' requests here are.
    Reply post(unsigned short port, const std::string& path, const std::string& body,
               const std::map<std::string, std::string>& headers) const
    {
        boost::asio::io_context io;
        WebClient client(io, "127.0.0.1", std::to_string(port), path, ca_);
        Reply reply;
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
    Road(const std::string& build_dir, int progress_lines)
    {
        char pattern[] = "/tmp/road-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        sh("cmake --install " + shell_quoted(build_dir) + " --prefix " + shell_quoted(dir_));
        make_certs();
        client_ = std::make_unique<Client>(read_file(dir_ + "/certs/ca.pem"));
        configure(progress_lines);
        console_ = std::make_unique<Process>(dir_ + "/zovserver/zovserver", dir_ + "/zovserver",
                                             dir_ + "/zovserver.out");
        agent_ = std::make_unique<Process>(dir_ + "/zovagent/zovagent", dir_ + "/zovagent",
                                           dir_ + "/zovagent.out",
                                           std::map<std::string, std::string>{{"ZOVCTL_STEP_MS", "10"}});
        for (unsigned short port : {console_port, agent_port}) {
            const auto start = Clock::now();
            while (!port_open(port)) {
                if (ms_since(start) > 30000)
                    throw std::runtime_error("nothing listens on " + std::to_string(port));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    ~Road()
    {
        console_.reset();
        agent_.reset();
        std::system(("rm -rf " + shell_quoted(dir_)).c_str());
    }

    Reply console(const std::string& path, const std::string& body, const std::string& token) const
    {
        std::map<std::string, std::string> headers;
        if (!token.empty())
            headers["Cookie"] = "session_id=" + token;
        return client_->post(console_port, path, body, headers);
    }

    Reply agent(const std::string& command, const std::string& body) const
    {
        return client_->post(agent_port, "/api/run/", body,
                             {{"X-zovagent-command", command}, {"X-zovagent-passphrase", passphrase}});
    }

    std::string login(const std::string& login, const std::string& password) const
    {
        const Reply reply =
            console("/api/login", "login=" + url_encode(login) + "&password=" + url_encode(password), "");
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
    void make_certs()
    {
        const std::string c = dir_ + "/certs";
        sh("mkdir -p " + shell_quoted(c));
        sh("cd " + shell_quoted(c) +
           " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem"
           " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout plain.key -out server.csr"
           " && openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
           " -out server.pem"
           " && openssl pkey -in plain.key -aes256 -passout pass:benchkey -out server.key");
    }

    void configure(int progress_lines)
    {
        const std::string c = dir_ + "/certs";
        const std::string tls = "cert=" + c + "/server.pem\nca=" + c + "/ca.pem\nprikey=" + c +
                                "/server.key\ncertkey=benchkey\n";
        console_port = free_port();
        agent_port = free_port();
        write_file(dir_ + "/zovserver/conf/zovserver.conf",
                   "[general]\nlistener_address=127.0.0.1\nlistener_port=" +
                       std::to_string(console_port) + "\n" + tls + "session_timeout=3600\n");
        // "ticker": progress lines that carry the time they were written.
        write_file(dir_ + "/standby/ticker.sh",
                   "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(progress_lines) +
                       " ]; do\n  printf -- '---GUI_TAG_START_PROGRESS---\\n%s\\n"
                       "---GUI_TAG_END_PROGRESS---\\n' \"$(date +%s%N)\"\n  sleep 0.25\n"
                       "  i=$((i+1))\ndone\n");
        sh("chmod 755 " + shell_quoted(dir_ + "/standby/ticker.sh") + " && mkdir -p " +
           shell_quoted(dir_ + "/zovagent/tmp"));
        write_file(dir_ + "/zovagent/conf/zovagent.conf",
                   "[general]\nlistener_address=127.0.0.1\nlistener_port=" +
                       std::to_string(agent_port) + "\npassphrase=" + passphrase + "\n" + tls +
                       "workdir=../standby\n[api]\nticker=ticker.sh\n");
        sh("cd " + shell_quoted(dir_ + "/zovserver") + " && ./zovserver -x " + shell_quoted(admin_password));
    }

    std::string dir_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<Process> console_;
    std::unique_ptr<Process> agent_;
};

// ------------------------------------------------------------ measurements

void round_trips(const Road& road, const std::string& admin, int count)
{
    std::vector<double> forwarded, direct;
    for (int i = 0; i < count + 5; ++i) {
        auto start = Clock::now();
        const Reply via = road.console("/api/run/standby-version", "agentid=1", admin);
        const double via_ms = ms_since(start);
        start = Clock::now();
        const Reply straight = road.agent("standby-version", "username=admin");
        const double straight_ms = ms_since(start);
        if (via.body.find("\"errorcode\":0") == std::string::npos ||
            straight.body.find("\"errorcode\":0") == std::string::npos)
            throw std::runtime_error("command failed: " + via.body + via.error + " / " + straight.body);
        if (i < 5)
            continue;   // warm-up
        forwarded.push_back(via_ms);
        direct.push_back(straight_ms);
    }
    std::cout << "Synchronous command (standby-version), round trip over new TLS connections:\n"
              << "  straight to the agent   " << percentiles(direct) << "\n"
              << "  forwarded by zovserver  " << percentiles(forwarded) << "\n";
}

// One browser session's polls while the task runs.
struct Watcher {
    std::string token;
    std::vector<double> latencies_ms;
    std::set<std::string> seen;
    int polls = 0;
    std::string error;
};

void watch(const Road& road, Watcher& watcher, const std::string& taskid, const std::atomic<bool>& stop)
{
    road.console("/api/launch-updates", "", watcher.token);
    while (!stop) {
        const Reply reply = road.console("/api/get-task-updates", "limit=7", watcher.token);
        const int64_t now = wall_ns();
        ++watcher.polls;
        if (!reply.error.empty())
            watcher.error = reply.error;
        const ptree answer = json_of(reply.body);
        const ptree none;
        for (const auto& element : answer.get_child("data", none)) {
            const ptree& task = element.second;
            if (task.get<std::string>("agent_task_id", "") != taskid)
                continue;
            for (const auto& line : task.get_child("progress", none)) {
                const std::string stamp = line.second.data();
                if (!watcher.seen.insert(stamp).second)
                    continue;
                const int64_t written = std::strtoll(stamp.c_str(), nullptr, 10);
                if (written > 0)
                    watcher.latencies_ms.push_back(static_cast<double>(now - written) / 1e6);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void progress_latency(const Road& road, const std::string& admin, const std::vector<std::string>& tokens,
                      int lines)
{
    std::vector<Watcher> watchers(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        watchers[i].token = tokens[i];
    const Reply started =
        road.console("/api/run/ticker", "agentid=1&detachable=yes", admin);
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
    stop = true;
    for (auto& thread : threads)
        thread.join();

    std::vector<double> all;
    std::size_t missed = 0;
    int polls = 0;
    for (const Watcher& watcher : watchers) {
        all.insert(all.end(), watcher.latencies_ms.begin(), watcher.latencies_ms.end());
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
    std::signal(SIGPIPE, SIG_IGN);
    const int trips = argc > 2 ? std::atoi(argv[2]) : 200;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 40;
    try {
        Road road(argv[1], lines);
        const std::string admin = road.login("admin", road.admin_password);
        const Reply added = road.console(
            "/api/agent",
            "operation=new&host=127%2E0%2E0%2E1&port=" + std::to_string(road.agent_port) +
                "&os=linux&passphrase=" + url_encode(road.passphrase) + "&userids=",
            admin);
        if (added.body.find("\"success\":true") == std::string::npos)
            throw std::runtime_error("agent not added: " + added.body + added.error);

        std::vector<std::string> tokens;
        for (int i = 1; i <= 20; ++i) {
            const std::string login = "browser" + std::to_string(i);
            road.console("/api/user",
                         "operation=new&login=" + login + "&password=browser%20pass&name=" + login +
                             "&email=&role=user&agentids=1",
                         admin);
            tokens.push_back(road.login(login, "browser pass"));
        }

        round_trips(road, admin, trips);
        std::cout << "Progress line of the tool to its first sight in a browser poll (polls every 500 ms,\n"
                     "agent pushes every 1000 ms, a line every 250 ms, "
                  << lines << " lines):\n";
        progress_latency(road, admin, {tokens[0]}, lines);
        progress_latency(road, admin, tokens, lines);
    } catch (const std::exception& e) {
        std::cerr << "road_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
