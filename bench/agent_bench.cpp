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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "agent/messages.h"
#include "https/server.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/program_folder.h"
#include "runtime/runner.h"
#include "tests/testkit/https_client.h"
#include "tests/testkit/install.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = boost::property_tree::ptree;

namespace {

// The number of threads that measure runs for every rate figure.
constexpr int kClients = 16;
const std::string kPassphrase = "bench-passphrase";

// Builds a raw POST carrying the headers a console sends. console_port and agent_id stay empty for
// synchronous requests. Connection: close and an exact Content-Length make each connection carry
// exactly one request and one reply.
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

// One request on a connection of its own; the reply's head and its body,
// inflated when compressed ("" on failure). The agent compresses its JSON for
// consoles, which always accept gzip.
std::string exchange(const testkit::HttpsClient& client, const std::string& raw)
{
    // An exception such as a refused or reset connection becomes "" so the step counts a failure
    // instead of ending the bench.
    try {
        const testkit::HttpReply reply = client.exchange(raw, true);
        // An incomplete reply also yields "", which no expected text can match unless that text is
        // empty.
        return reply.complete() ? reply.head + reply.text() : "";
    } catch (const std::exception&) {
        return "";
    }
}

// per_second counts only successful steps, divided by elapsed time; failures are counted apart.
struct Rate {
    double per_second = 0;
    long done = 0;
    long failed = 0;
};

// kClients threads repeat one step for the given time.
template <class Step>
Rate measure(double seconds, Step step)
{
    // Atomic because all client threads increment them at once.
    std::atomic<long> done{0}, failed{0};
    // The deadline is fixed before any thread starts, so every thread stops at the same moment.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            // Each thread builds its own state with prepare, so run shares nothing between
            // threads.
            auto state = step.prepare();
            // A step begun just before the deadline ends after it, and elapsed is taken only after
            // all joins to cover it. For example, 48000 done in 3.0 s gives 16000 req/s.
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
    std::string ca_file;
    std::string raw;
    std::string expect;   // the reply must hold this

    // Each thread gets one client with a 60 s timeout; exchange still opens a fresh connection for
    // every request.
    testkit::HttpsClient prepare() const { return testkit::HttpsClient(port, ca_file, std::chrono::seconds(60)); }
    bool run(const testkit::HttpsClient& client) const
    {
        // Success means the reply contains expect.
        return exchange(client, raw).find(expect) != std::string::npos;
    }
};

// Starts "true" through the child runner and waits for it, polling closely.
struct SpawnStep {
    int prepare() const { return 0; }
    bool run(int&) const
    {
        // A new Runner for each step, so every step pays for a full start and wait.
        runtime::Runner runner("true", 4096);
        runner.start();
        // Polls every 200 µs, which limits how finely a short child's end is seen.
        while (runner.finished.load(std::memory_order_acquire) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return runner.exit_code == 0;
    }
};

// What the console stub saw of the ticker's progress lines.
struct Latencies {
    // Guards the three fields below, written by stub sessions on the io thread and read by the
    // bench thread.
    std::mutex mutex;
    // Records each progress text, so one that arrives in more than one push counts only once.
    std::set<std::string> seen;
    std::vector<double> ms;
    bool finished = false;
};

int64_t now_ns()
{
    // Wall-clock nanoseconds since the epoch, so the value compares directly with the `date +%s%N`
    // stamp the script writes.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class StubSession : public https::Session {
public:
    StubSession(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
                Latencies* latencies)
        : https::Session(io, context, config), latencies_(latencies)
    {
    }

    uint64_t handle_request(int) override
    {
        // The receive time is taken before gunzip and parsing, so their cost does not inflate the
        // latency.
        const int64_t received = now_ns();
        Latencies* latencies = latencies_;
        // gztasks holds the gzip-compressed JSON of tasks, one child per task.
        std::istringstream in(runtime::gunzip_string(request.param("gztasks")));
        Tree tasks;
        boost::property_tree::read_json(in, tasks);
        {
            std::lock_guard<std::mutex> lock(latencies->mutex);
            for (const auto& task : tasks) {
                if (auto progress = task.second.get_child_optional("progress")) {
                    for (const auto& block : *progress) {
                        const std::string text = block.second.data();
                        // rfind(…, 0) == 0 is a prefix test for "T=". insert(...).second is false
                        // for a text already counted.
                        if (text.rfind("T=", 0) != 0 || !latencies->seen.insert(text).second)
                            continue;
                        const int64_t written = std::stoll(text.substr(2));
                        // Latency in ms is the receive time minus the written stamp: written
                        // 1000000000 and received 1004500000 ns give 4.5 ms.
                        latencies->ms.push_back(static_cast<double>(received - written) / 1e6);
                    }
                }
                // Any value of finished other than "null" marks the run as over.
                if (task.second.get<std::string>("finished", "null") != "null")
                    latencies->finished = true;
            }
        }
        const std::string body = "{\"success\":true}";
        // Every push gets the same success answer.
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

private:
    Latencies* latencies_;
};

class Bench {
public:
    Bench(std::string build_dir, double seconds) : install_(std::move(build_dir)), seconds_(seconds) {}

    // The order matters: the files must exist before the agent starts, and both rates and push
    // latency need its port and certificates.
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
        const std::string agent = install_ / "zovagent";
        const std::string standby = install_ / "standby";
        install_.add_program("agent/zovagent", "zovagent");
        install_.add_file("standby/zovctl", "standby/zovctl");
        fs::create_directories(agent + "/tmp");
        certs_ = testkit::make_test_certs(install_ / "certs");

        // The trivial table command, which only prints one JSON block.
        testkit::write_file(standby + "/noop.sh",
                   "#!/bin/sh\necho ---GUI_TAG_START_JSON---\necho '{\"ok\":1}'\necho ---GUI_TAG_END_JSON---\n");
        testkit::write_file(standby + "/ticker.sh",
                   "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                   "  echo ---GUI_TAG_START_PROGRESS---\n  echo \"T=$(date +%s%N)\"\n"
                   "  echo ---GUI_TAG_END_PROGRESS---\n  sleep 0.37\ndone\n");
        // The agent has to be able to execute both scripts.
        fs::permissions(standby + "/noop.sh", fs::perms::owner_all);
        fs::permissions(standby + "/ticker.sh", fs::perms::owner_all);

        // The [api] section maps the command names noop and ticker to the scripts. The agent's
        // port is read from its log afterwards rather than fixed.
        testkit::write_file(agent + "/conf/zovagent.conf",
                   "[general]\n" + testkit::server_conf_lines(certs_, 0) + "passphrase=" + kPassphrase +
                       "\ndebug=0\n[api]\nnoop=noop.sh\nticker=ticker.sh\n");
    }

    void start_agent()
    {
        const std::string log_file = install_ / "zovagent/log/zovagent.log";
        // Marks the log's current end, so the wait reads only lines written by this start.
        const std::size_t log_start = testkit::log_mark(log_file);
        agent_ = std::make_unique<testkit::Child>(std::vector<std::string>{install_ / "zovagent/zovagent", "-i", "-d", "start"},
                                                  "", std::map<std::string, std::string>{}, install_ / "agent.out");
        port_ = agent_->wait_reported_port(log_file, log_start, std::chrono::seconds(15));
        // 0 means no port was reported within 15 s; the agent's own output is quoted in the error.
        if (port_ == 0)
            throw std::runtime_error("the agent does not listen: " + testkit::read_file(install_ / "agent.out"));
    }

    void print(const char* what, const Rate& rate, double baseline = 0)
    {
        std::printf("%-44s %9.1f req/s  (%ld done, %ld failed)", what, rate.per_second, rate.done, rate.failed);
        // Shows the rate against its baseline: 800 req/s against 1600 prints 50.0%.
        if (baseline > 0)
            std::printf("  %5.1f%% of baseline", 100.0 * rate.per_second / baseline);
        std::printf("\n");
        std::fflush(stdout);
    }

    void report_rates()
    {
        std::printf("%d concurrent clients, %.1f s per figure, a new TLS connection per request\n", kClients,
                    seconds_);
        const Rate refused = measure(seconds_, RequestStep{port_, certs_.ca_pem, agent_request("/nothing", "", ""),
                                                           agent::msg::wrong_request});
        print("baseline: refused path (handshake + answer)", refused);
        const Rate info = measure(seconds_, RequestStep{port_, certs_.ca_pem, agent_request("/api/run/", "get-host-info", ""),
                                                        "\"os\""});
        print("get-host-info", info, refused.per_second);
        const Rate spawn = measure(seconds_, SpawnStep{});
        print("baseline: child runner starting \"true\"", spawn);
        const Rate sync = measure(seconds_, RequestStep{port_, certs_.ca_pem,
                                                        agent_request("/api/run/", "noop", "username=bench"),
                                                        "\"errorcode\":0"});
        print("synchronous table command (noop.sh)", sync, spawn.per_second);
        // With 16 clients, 16 / 0.2 = 80 and 16 / 0.1 = 160 req/s.
        std::printf("  (a task tests its child's end every 100 ms and the request tests the task\n"
                    "   every 100 ms, so a synchronous request takes 100 to 200 ms however quick\n"
                    "   the tool: %d clients are capped between %.0f and %.0f req/s)\n",
                    kClients, kClients / 0.2, kClients / 0.1);
    }

    void report_push_latency()
    {
        Latencies latencies;
        int repo_stand_in = 0;
        runtime::Config config("none.conf");
        auto& s = config.settings;
        testkit::put_server_settings(s, certs_);
        // The actual port is read back from local_endpoint and sent to the agent as the console
        // port.
        s.put("general.listener_port", "0");
        config.registry.insert("Repo", &repo_stand_in);
        boost::asio::io_context io;
        // Each StubSession receives &latencies, a pointer into this stack frame.
        auto server = std::make_unique<https::Server>(io, &config, https::Server::session_factory<StubSession>(&latencies));
        const unsigned short console_port = server->local_endpoint().port();
        // The io loop runs on its own thread, so this thread can send the request and poll for the
        // end.
        std::thread loop([&io] { io.run(); });

        // detachable=yes plus a console port and an agent id ask the agent to push the ticker's
        // progress to the stub; a reply containing taskid means it was accepted.
        const std::string started = exchange(
            RequestStep{port_, certs_.ca_pem, "", ""}.prepare(),
            agent_request("/api/run/", "ticker", "detachable=yes&username=bench", std::to_string(console_port), "1"));
        if (started.find("taskid") == std::string::npos)
            std::printf("push latency: the detachable command was not accepted\n");
        // Waits at most 200 × 100 ms = 20 s for a push that marks the task finished.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> lock(latencies.mutex);
                if (latencies.finished)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The loop is stopped and joined before the server goes. Sessions are then given up to 15
        // s to close, because they point at latencies, which lives in this frame.
        io.stop();
        loop.join();
        server.reset();
        for (int i = 0; i < 150 && https::Session::live_sessions() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // Copied after the io thread has been joined.
        std::vector<double> ms = latencies.ms;
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("push latency: no progress line reached the console\n");
            return;
        }
        double sum = 0;
        for (double v : ms)
            sum += v;
        // The median is element size/2 of the sorted list, the upper middle one for an even count:
        // index 6 of 12.
        std::printf("push latency, tool progress line -> console (%zu lines, one push a second):\n"
                    "  min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
                    ms.size(), ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back());
    }

    testkit::Install install_;
    double seconds_;
    testkit::TestCerts certs_;
    unsigned short port_ = 0;
    std::unique_ptr<testkit::Child> agent_;
};

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    // By default the build folder is the one above this executable.
    const std::string build_dir = argc > 1 ? argv[1] : runtime::executable_folder() + "/..";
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
