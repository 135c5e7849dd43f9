// zovagent throughput and push latency, against a temporary installation of
// the built agent beside the stand-in tool.
//
//   agent_bench [BUILD_DIR] [SECONDS]
//
// BUILD_DIR defaults to the folder above this program (the build folder).
// Figures, each with 16 concurrent clients and a fresh TLS connection per
// request, as the consoles make them:
//   - baseline: requests to a path the agent refuses at once (TLS handshake,
//     one request, one fixed answer);
//   - "get-host-info": a built-in answered from the settings;
//   - a trivial synchronous table command (a shell script printing one JSON
//     block), against the raw rate of starting "true" through the same child
//     runner in this process;
//   - push latency: from the moment a detachable task's tool writes a
//     progress line to the moment a console stub receives it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "https/codecs.h"
#include "https/deadline_socket.h"
#include "https/server.h"
#include "https/session.h"
#include "https/tls_context.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/memfile.h"
#include "runtime/program_folder.h"
#include "runtime/runner.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = boost::property_tree::ptree;

namespace {

constexpr int kClients = 16;
const std::string kPassphrase = "bench-passphrase";

void must(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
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
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool port_open(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// A throw-away CA and a server certificate for 127.0.0.1 signed by it.
void make_certs(const std::string& dir)
{
    const std::string quiet = " >/dev/null 2>&1";
    must("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=benchca -keyout " + dir +
         "/ca.key -out " + dir + "/ca.pem" + quiet);
    must("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir +
         "/cert.csr" + quiet);
    write_text(dir + "/cert.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    must("openssl x509 -req -days 2 -in " + dir + "/cert.csr -CA " + dir + "/ca.pem -CAkey " + dir +
         "/ca.key -CAcreateserial -extfile " + dir + "/cert.ext -out " + dir + "/cert.pem" + quiet);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string agent_request(const std::string& path, const std::string& command, const std::string& body,
                          const std::string& console_port = "", const std::string& agent_id = "")
{
    return "POST " + path + " HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-quorserver: yes\r\n"
           "X-quorserver-server-port: " + console_port + "\r\n"
           "X-quorserver-server-session_id: bench-token\r\n"
           "X-zovagent-command: " + command + "\r\n"
           "X-zovagent-id: " + agent_id + "\r\n"
           "X-zovagent-last-update: null\r\n"
           "X-zovagent-passphrase: " + kPassphrase + "\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own; the reply's bytes ("" on failure).
std::string exchange(boost::asio::ssl::context& context, unsigned short port, const std::string& raw)
{
    boost::asio::io_context io;
    TlsStream stream(io, context);
    stream.next_layer().set_timeout(60000);
    boost::system::error_code ec;
    stream.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec)
        stream.handshake(boost::asio::ssl::stream_base::client, ec);
    if (!ec)
        boost::asio::write(stream, boost::asio::buffer(raw), ec);
    std::string reply;
    char buffer[16384];
    while (!ec) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        reply.append(buffer, n);
    }
    // The agent compresses its JSON for consoles, which always accept gzip.
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return "";
    const std::string head = reply.substr(0, end + 4);
    if (head.find("Content-Encoding: gzip\r\n") == std::string::npos)
        return reply;
    try {
        return head + gunzip_string(reply.substr(end + 4));
    } catch (const std::exception&) {
        return "";
    }
}

struct Rate {
    double per_second = 0;
    long done = 0;
    long failed = 0;
};

// kClients threads repeat one step for the given time.
template <class Step>
Rate measure(double seconds, Step step)
{
    std::atomic<long> done{0}, failed{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            auto state = step.prepare();
            while (Clock::now() < end) {
                if (step.run(state))
                    ++done;
                else
                    ++failed;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    return Rate{static_cast<double>(done.load()) / elapsed, done.load(), failed.load()};
}

struct RequestStep {
    unsigned short port;
    std::string ca;
    std::string raw;
    std::string expect;   // the reply must hold this

    std::unique_ptr<boost::asio::ssl::context> prepare() const
    {
        auto context = std::make_unique<boost::asio::ssl::context>(make_tls_context());
        configure_client_context(*context, ca);
        return context;
    }
    bool run(std::unique_ptr<boost::asio::ssl::context>& context) const
    {
        return exchange(*context, port, raw).find(expect) != std::string::npos;
    }
};

// Starts "true" through the child runner and waits for it, polling closely.
struct SpawnStep {
    int prepare() const { return 0; }
    bool run(int&) const
    {
        Runner runner("true", 4096);
        runner.start();
        while (runner.finished.load(std::memory_order_acquire) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return runner.exit_code == 0;
    }
};

// What the console stub saw of the ticker's progress lines.
struct Latencies {
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<double> ms;
    bool finished = false;
};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class StubSession : public Session {
public:
    using Session::Session;

    uint64_t handle_request(int) override
    {
        const int64_t received = now_ns();
        auto* latencies = config->registry.get<Latencies>("Latencies");
        std::istringstream in(gunzip_string(request.param("gztasks")));
        Tree tasks;
        boost::property_tree::read_json(in, tasks);
        {
            std::lock_guard<std::mutex> lock(latencies->mutex);
            for (const auto& task : tasks) {
                if (auto progress = task.second.get_child_optional("progress")) {
                    for (const auto& block : *progress) {
                        const std::string text = block.second.data();
                        if (text.rfind("T=", 0) != 0 || !latencies->seen.insert(text).second)
                            continue;
                        const int64_t written = std::stoll(text.substr(2));
                        latencies->ms.push_back(static_cast<double>(received - written) / 1e6);
                    }
                }
                if (task.second.get<std::string>("finished", "null") != "null")
                    latencies->finished = true;
            }
        }
        const std::string body = "{\"success\":true}";
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

class Bench {
public:
    Bench(std::string build_dir, double seconds) : build_(std::move(build_dir)), seconds_(seconds) {}

    ~Bench()
    {
        if (agent_pid_ > 0) {
            ::kill(agent_pid_, SIGKILL);
            ::waitpid(agent_pid_, nullptr, 0);
        }
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    void run()
    {
        lay_out();
        start_agent();
        report_rates();
        report_push_latency();
    }

private:
    void lay_out()
    {
        char pattern[] = "/tmp/agentbench.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        root_ = pattern;
        const std::string agent = root_ + "/zovagent";
        const std::string standby = root_ + "/standby";
        for (const auto& dir : {agent + "/conf", agent + "/log", agent + "/tmp", standby, root_ + "/certs"})
            fs::create_directories(dir);
        fs::copy_file(build_ + "/agent/zovagent", agent + "/zovagent");
        fs::copy_file(build_ + "/standby/zovctl", standby + "/zovctl");
        make_certs(root_ + "/certs");
        ca_ = read_text(root_ + "/certs/ca.pem");

        write_text(standby + "/noop.sh",
                   "#!/bin/sh\necho ---GUI_TAG_START_JSON---\necho '{\"ok\":1}'\necho ---GUI_TAG_END_JSON---\n");
        write_text(standby + "/ticker.sh",
                   "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                   "  echo ---GUI_TAG_START_PROGRESS---\n  echo \"T=$(date +%s%N)\"\n"
                   "  echo ---GUI_TAG_END_PROGRESS---\n  sleep 0.37\ndone\n");
        fs::permissions(standby + "/noop.sh", fs::perms::owner_all);
        fs::permissions(standby + "/ticker.sh", fs::perms::owner_all);

        port_ = free_port();
        write_text(agent + "/conf/zovagent.conf",
                   "[general]\nlistener_address=127.0.0.1\nlistener_port=" + std::to_string(port_) +
                       "\npassphrase=" + kPassphrase + "\ncert=" + root_ + "/certs/cert.pem\nca=" + root_ +
                       "/certs/ca.pem\nprikey=" + root_ + "/certs/key.pem\ndebug=0\n"
                       "[api]\nnoop=noop.sh\nticker=ticker.sh\n");
    }

    void start_agent()
    {
        const std::string program = root_ + "/zovagent/zovagent";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-i"),
                                   const_cast<char*>("-d"), const_cast<char*>("start"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ + "/agent.out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int error = posix_spawn(&agent_pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("cannot start the agent");
        for (int i = 0; i < 300 && !port_open(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!port_open(port_))
            throw std::runtime_error("the agent does not listen: " + read_text(root_ + "/agent.out"));
    }

    void print(const char* what, const Rate& rate, double baseline = 0)
    {
        std::printf("%-44s %9.1f req/s  (%ld done, %ld failed)", what, rate.per_second, rate.done, rate.failed);
        if (baseline > 0)
            std::printf("  %5.1f%% of baseline", 100.0 * rate.per_second / baseline);
        std::printf("\n");
        std::fflush(stdout);
    }

    void report_rates()
    {
        std::printf("%d concurrent clients, %.1f s per figure, a new TLS connection per request\n", kClients,
                    seconds_);
        const Rate refused = measure(seconds_, RequestStep{port_, ca_, agent_request("/nothing", "", ""),
                                                           "wrong request"});
        print("baseline: refused path (handshake + answer)", refused);
        const Rate info = measure(seconds_, RequestStep{port_, ca_, agent_request("/api/run/", "get-host-info", ""),
                                                        "\"os\""});
        print("get-host-info", info, refused.per_second);
        const Rate spawn = measure(seconds_, SpawnStep{});
        print("baseline: child runner starting \"true\"", spawn);
        const Rate sync = measure(seconds_, RequestStep{port_, ca_,
                                                        agent_request("/api/run/", "noop", "username=bench"),
                                                        "\"errorcode\":0"});
        print("synchronous table command (noop.sh)", sync, spawn.per_second);
        std::printf("  (a task tests its child's end every 100 ms and the request tests the task\n"
                    "   every 100 ms, so a synchronous request takes 100 to 200 ms however quick\n"
                    "   the tool: %d clients are capped between %.0f and %.0f req/s)\n",
                    kClients, kClients / 0.2, kClients / 0.1);
    }

    void report_push_latency()
    {
        Latencies latencies;
        MemFile no_files(nullptr, 0);
        int repo_stand_in = 0;
        Config config("none.conf");
        const unsigned short console_port = free_port();
        auto& s = config.settings;
        s.put("general.listener_address", "127.0.0.1");
        s.put("general.listener_port", std::to_string(console_port));
        s.put("general.cert", read_text(root_ + "/certs/cert.pem"));
        s.put("general.prikey", read_text(root_ + "/certs/key.pem"));
        s.put("general.default_www_file", "index.html");
        s.put("general.www", "none");
        config.registry.insert("Repo", &repo_stand_in);
        config.registry.insert("MemFile", &no_files);
        config.registry.insert("Latencies", &latencies);
        boost::asio::io_context io;
        auto server = std::make_unique<Server>(io, &config, Server::session_factory<StubSession>());
        std::thread loop([&io] { io.run(); });

        auto context = RequestStep{port_, ca_, "", ""}.prepare();
        const std::string started = exchange(
            *context, port_,
            agent_request("/api/run/", "ticker", "detachable=yes&username=bench", std::to_string(console_port), "1"));
        if (started.find("taskid") == std::string::npos)
            std::printf("push latency: the detachable command was not accepted\n");
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> lock(latencies.mutex);
                if (latencies.finished)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        io.stop();
        loop.join();
        server.reset();
        for (int i = 0; i < 150 && Session::live_sessions() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::vector<double> ms = latencies.ms;
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("push latency: no progress line reached the console\n");
            return;
        }
        double sum = 0;
        for (double v : ms)
            sum += v;
        std::printf("push latency, tool progress line -> console (%zu lines, one push a second):\n"
                    "  min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
                    ms.size(), ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back());
    }

    std::string build_;
    double seconds_;
    std::string root_;
    std::string ca_;
    unsigned short port_ = 0;
    pid_t agent_pid_ = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string build_dir = argc > 1 ? argv[1] : executable_folder() + "/..";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    try {
        Bench bench(build_dir, seconds > 0 ? seconds : 3.0);
        bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
