#pragma once
// A whole installation for end-to-end tests: the programs installed into a
// temporary folder by `cmake --install`, a second agent folder beside the
// first, configuration files with loopback listeners on ports of the
// system's choice (each program reports its port) and certificates made
// for the run, and zovserver plus two zovagents running in the foreground.
// Also a stand-in HTTPS server that records what it is sent and answers with
// a fixed text.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testkit/console_client.h"
#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_listener.h"

namespace road_test {

using testkit::Fields;
using testkit::HttpReply;

// An HTTPS server on a free loopback port with the test certificate. Each
// connection: one request read whole (head and "Content-Length" bytes) and
// recorded, the reply text written, the connection closed. An empty reply
// closes without a word.
class FakeServer {
public:
    FakeServer(const testkit::TestCerts& certs, std::string reply);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void set_reply(std::string reply);
    // Every request received so far, in order.
    std::vector<std::string> requests() const;
    unsigned short port() const { return listener_.port(); }

    // A reply of an agent: "X-zovagent: yes" and the JSON body.
    static std::string agent_reply(const std::string& json);

private:
    void serve();
    void serve_one(testkit::TlsConnection& connection);

    testkit::TlsListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The installation and its three programs.
class Installation {
public:
    static const char* const admin_password;

    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Installs, configures and starts everything; extra_general goes into the
    // console's [general] section. "" when all three listen, else what failed.
    std::string start(const std::string& extra_general = "");
    void stop();

    // The console (0) or an agent (1, 2), by index as below.
    // Ends it at once with SIGKILL, as a crash would.
    void kill_program(int program);
    // Stops (SIGSTOP) or resumes (SIGCONT) it.
    void pause_program(int program, bool paused);
    // Starts a killed program again on the port it had; "" when it listens.
    std::string restart_program(int program);
    // Its SQLite repository.
    std::string repo_file(int program) const;
    // The state folder of the tool that agent 1 or 2 runs.
    std::string state_dir(int agent) const;

    HttpReply post(const std::string& path, const Fields& fields, const std::string& token = "",
                   bool gzip = false);
    // A raw request to the console (head and body as given).
    HttpReply send_raw(const std::string& raw);
    // The token of a successful login, "" when refused.
    std::string login(const std::string& login, const std::string& password);

    std::string console_log() const;
    std::string agent_log(int index) const;
    // Standard output and error of the three programs.
    std::string outputs() const;

    const testkit::TestCerts& certs() const { return certs_; }
    std::string ca_file() const { return certs_.ca_pem; }

    // Where the started programs listen.
    unsigned short console_port = 0;
    unsigned short agent_port[2] = {0, 0};
    std::string agent_passphrase[2];
    // While this file exists the first agent's long operations hold after
    // their first progress report.
    std::string gate_file;
    // The folder the agents' tool runs in (get-file reads from there).
    std::string standby_dir;

private:
    std::string install();
    std::string configure(const std::string& extra_general);
    // The log file of the console (0) or of an agent (1, 2).
    std::string log_file(int program) const;
    std::string conf_file(int program) const;
    // Starts the program (not waiting for it to listen).
    void launch(int program);
    std::unique_ptr<testkit::Child>& child(int program);

    testkit::Install install_;
    const testkit::TestCerts& certs_;
    std::unique_ptr<testkit::ConsoleClient> client_;
    std::unique_ptr<testkit::Child> console_;
    std::unique_ptr<testkit::Child> agents_[2];
};

}  // namespace road_test
