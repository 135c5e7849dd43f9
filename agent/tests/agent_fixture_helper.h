#pragma once
// Fixtures for black-box tests of the built zovagent: a temporary
// installation (the agent beside the stand-in zovctl, a configuration with
// generated certificates), a small HTTPS client that trusts the test CA, and
// a console stub: a real HTTPS server that records the task pushes it gets.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "https/server.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/memfile.h"
#include "tests/testkit/testkit.h"

namespace agent_test {

using Tree = boost::property_tree::ptree;
using namespace std::chrono_literals;

// Certificates made once per test program (generating keys is slow).
const testkit::TestCerts& shared_certs();

// text inside single quotes for /bin/sh.
std::string sh_quote(const std::string& text);

// JSON text read into a tree; throws on bad text.
Tree parse_json(const std::string& text);

// One reply as received.
struct HttpReply {
    bool complete = false;   // a head arrived
    std::string raw;         // every byte received
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string raw_body;    // as sent
    std::string body;        // decompressed when "Content-Encoding: gzip"
    std::string error;       // why the exchange ended early, if it did

    std::string header(const std::string& name) const;
};

// Sends raw over TLS to 127.0.0.1:port, trusting only ca_pem (a file), and
// reads until the server closes the connection (each wait bounded).
HttpReply https_exchange(unsigned short port, const std::string& ca_pem, const std::string& raw,
                         std::chrono::milliseconds wait = 120s);

// One request to the agent, as a console sends it.
struct AgentCall {
    std::string method = "POST";
    std::string path = "/api/run/";
    std::string command;
    std::string passphrase;
    std::string agent_id;                // "X-zovagent-id"
    std::string console_port;            // "X-quorserver-server-port"
    std::string session_id;              // "X-quorserver-server-session_id"
    std::string last_update = "null";    // "X-zovagent-last-update"
    std::vector<std::pair<std::string, std::string>> form;   // percent-encoded into the body
    bool gzip = true;                    // "Accept-Encoding: gzip"
};

std::string request_text(const AgentCall& call);

struct ModeResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A temporary installation: T/zovagent/zovagent (with conf/, log/, tmp/),
// T/standby/zovctl, the stand-in's state, record and gate files under T.
class AgentInstall {
public:
    AgentInstall();
    ~AgentInstall();
    AgentInstall(const AgentInstall&) = delete;
    AgentInstall& operator=(const AgentInstall&) = delete;

    // Writes conf/zovagent.conf: listener, passphrase (when with_passphrase),
    // TLS material, debug level 5, then extra_general lines in [general] and
    // extra_api lines in [api].
    void write_conf(const std::string& extra_general = "", const std::string& extra_api = "",
                    bool with_passphrase = true);

    // Starts "zovagent -i -d start" (or args) and waits until it listens.
    // The stand-in's environment (record file, state folder, gate, pacing)
    // is passed through the agent to its children.
    void start(std::vector<std::string> args = {"-i", "-d", "start"});
    // Ends the running agent (SIGKILL unless sig is given) and reaps it.
    int stop(int sig = 9);
    bool running();

    // Runs the agent program with args (from another folder, so that it has
    // to make its own folder current) and waits.
    ModeResult run(const std::string& args);

    HttpReply call(AgentCall call, std::chrono::milliseconds wait = 120s);
    // A POST of command with the passphrase and the given form fields.
    HttpReply command(const std::string& command,
                      const std::vector<std::pair<std::string, std::string>>& form = {});

    // The stand-in's recorded calls, one argument vector each.
    std::vector<std::vector<std::string>> recorded_calls() const;
    // The agent's log so far.
    std::string log_text() const;
    bool log_contains(const std::string& needle, std::chrono::milliseconds wait = 20s) const;

    // Makes the stand-in hold its calls until release_gate.
    void hold_gate();
    void release_gate();

    // Processes (the agent's children included) whose current folder is
    // the agent's folder.
    std::vector<int> processes_in_agent_folder() const;

    testkit::TempDir root;
    const testkit::TestCerts& certs;
    std::string agent_dir;      // T/zovagent
    std::string standby_dir;    // T/standby
    std::string program;        // T/zovagent/zovagent
    std::string record_file;
    std::string gate_file;
    std::string state_dir;
    std::string output_file;    // standard output and error of the started agent
    std::string passphrase = "pass-phrase-42";
    unsigned short port = 0;
    std::map<std::string, std::string> env;
    std::unique_ptr<testkit::Child> agent;
};

// One push that the stub received on "/api/tasks".
struct Push {
    std::string cookie;        // the whole "Cookie" header
    std::string zovagent;      // the "X-zovagent" header
    std::string agent_id;
    std::string gztasks;       // the decoded form value (gzip bytes)
    Tree tasks;                // the JSON map from task id to record
};

// A console's "/api/tasks" on a free port (or the one given), answering
// {"success":true,...} and keeping each push.
class ConsoleStub {
public:
    explicit ConsoleStub(unsigned short port = 0);
    ~ConsoleStub();
    ConsoleStub(const ConsoleStub&) = delete;
    ConsoleStub& operator=(const ConsoleStub&) = delete;

    unsigned short port() const { return port_; }
    std::vector<Push> pushes() const;
    // Waits (bounded) for a push whose record of task id satisfies pred;
    // that record, or an empty tree.
    Tree wait_for_record(const std::string& id, const std::function<bool(const Tree&)>& pred,
                         std::chrono::milliseconds wait = 60s) const;

    void record(Push push);

private:
    unsigned short port_;
    testkit::TempDir dir_;
    int repo_stand_in_ = 0;
    MemFile no_files_;
    Config config_;
    boost::asio::io_context io_;
    std::unique_ptr<Server> server_;
    std::thread loop_;
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
};

}  // namespace agent_test
