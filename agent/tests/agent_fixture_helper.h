#pragma once
// Fixtures for black-box tests of the built zovagent: a temporary
// installation (the agent beside the stand-in zovctl, a configuration with
// generated certificates), requests as consoles send them, and a console
// stub: a real HTTPS server that records the task pushes it gets.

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
#include "tests/testkit/http_reply.h"
#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"

namespace agent_test {

using Tree = boost::property_tree::ptree;
using namespace std::chrono_literals;

using testkit::HttpReply;
using testkit::ModeResult;

// JSON text read into a tree; throws on bad text.
Tree parse_json(const std::string& text);

// The whole body of a refusal whose "response" is text, spelt out here byte
// for byte (a blank after the colons of "success" and "response").
std::string refusal_body(const std::string& response);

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

// A temporary installation: T/zovagent/zovagent (with conf/ and log/),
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

    // Starts "zovagent -i -d start" (or args) and waits until it listens;
    // port is then the port it listens on. The stand-in's environment (record file, state folder, gate, pacing)
    // is passed through the agent to its children.
    void start(std::vector<std::string> args = {"-i", "-d", "start"});
    // The same for a whole command that ends up running the agent (a shell
    // that execs it, say).
    void start_command(const std::vector<std::string>& command);
    // Ends the running agent (SIGKILL unless sig is given) and reaps it.
    int stop(int sig = 9);
    bool running();

    // Runs the agent program with args, blank-separated words, (from
    // another folder, so that it has to make its own folder current) and waits.
    ModeResult run(const std::string& args);

    // The reply is read up to the end of the connection, which the agent
    // always closes, so that any bytes after the body show.
    HttpReply call(AgentCall call, std::chrono::milliseconds wait = 120s);
    // A POST of command with the passphrase and the given form fields.
    HttpReply command(const std::string& command,
                      const std::vector<std::pair<std::string, std::string>>& form = {});
    // A call as a registered console makes it: the right passphrase, the id
    // the console knows the agent by, its port and its session token.
    AgentCall console_call(const std::string& command, const std::string& agent_id,
                           unsigned short console_port, const std::string& session_id) const;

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

    testkit::Install install;
    const testkit::TempDir& root;   // the installation's folder
    const testkit::TestCerts& certs;
    std::string agent_dir;      // T/zovagent
    std::string standby_dir;    // T/standby
    std::string program;        // T/zovagent/zovagent
    std::string record_file;
    std::string gate_file;
    std::string state_dir;
    std::string output_file;    // standard output and error of the started agent
    std::string log_file;       // T/zovagent/log/zovagent.log
    std::string passphrase = "pass-phrase-42";
    // The listener port that write_conf writes: 0, the system's choice,
    // unless a test needs a given one (a port that is taken).
    unsigned short conf_port = 0;
    unsigned short port = 0;    // where the started agent listens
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

// A console's "/api/tasks" on a port the system chooses (or the one given), answering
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
    runtime::Config config_;
    boost::asio::io_context io_;
    std::unique_ptr<https::Server> server_;
    std::thread loop_;
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
};

}  // namespace agent_test
