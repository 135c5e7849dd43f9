/*
 * Builds the fixtures the header declares: the text of a console's request to the agent, a
 * temporary installation that runs the agent program, and a console stub that serves HTTPS and
 * keeps each push. AgentInstall lays out its paths and writes the configuration in its
 * constructor. start launches the child and learns its port, then call and command send AgentCall
 * requests over TLS to that port. ConsoleStub runs its io_context on a thread of its own; each
 * StubSession made by the server's factory decodes a push and hands it to record under the mutex,
 * and pushes and wait_for_record read copies of what was kept.
 */
#include "agent/tests/agent_fixture_helper.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "runtime/gzip.h"
#include "runtime/messages.h"
#include "tests/testkit/https_client.h"
#include "tests/testkit/server_settings.h"

namespace fs = std::filesystem;

namespace agent_test {

namespace {

// Writes to a connection that the peer has closed must fail, not end the
// test: every program of this folder's tests ignores SIGPIPE from the start.
[[maybe_unused]] const bool sigpipe_ignored = (testkit::ignore_sigpipe(), true);

// The body every accepted push gets, with no blanks after the colons, unlike refusal_body.
const std::string accepted_reply =
    "{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\",\"data\":[]}";

// The console side of a push: records it with the stub and accepts.
class StubSession : public https::Session {
public:
    StubSession(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
                ConsoleStub* stub)
        : https::Session(io, context, config), stub_(stub)
    {
    }

    // Any other path gets an empty 404. The tasks are gunzipped and parsed before record, so a
    // push whose tasks do not decode or parse throws here and is never kept.
    uint64_t handle_request(int) override
    {
        if (request.path != "/api/tasks")
            return write("HTTP/1.1 404 OK\r\nContent-Length: 0\r\n\r\n");
        Push push;
        push.cookie = request.header("Cookie");
        push.zovagent = request.header("X-zovagent");
        push.agent_id = request.param("agent_id");
        push.gztasks = request.param("gztasks");
        push.tasks = parse_json(runtime::gunzip_string(push.gztasks));
        stub_->record(std::move(push));
        const std::string body = accepted_reply;
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: application/json\r\n\r\n" + body);
    }

private:
    // Not owned: the stub that created the session factory.
    ConsoleStub* stub_;
};

}  // namespace

Tree parse_json(const std::string& text)
{
    std::istringstream in(text);
    Tree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string refusal_body(const std::string& response)
{
    // Tests compare bodies byte for byte, so the blanks after the colons are part of the match.
    return "{\"success\": false,\"response\": \"" + response + "\",\"data\":[]}";
}

std::string request_text(const AgentCall& call)
{
    // The body is built first so that Content-Length is its exact byte count.
    const std::string body = testkit::form_body(call.form);
    std::string text = call.method + " " + call.path + " HTTP/1.1\r\n";
    if (call.gzip)
        text += "Accept-Encoding: gzip\r\n";
    text += "X-quorserver: yes\r\n";
    text += "X-quorserver-server-port: " + call.console_port + "\r\n";
    text += "X-quorserver-server-session_id: " + call.session_id + "\r\n";
    text += "X-zovagent-command: " + call.command + "\r\n";
    text += "X-zovagent-id: " + call.agent_id + "\r\n";
    text += "X-zovagent-last-update: " + call.last_update + "\r\n";
    text += "X-zovagent-passphrase: " + call.passphrase + "\r\n";
    // With the connection closed after the reply, the client can read to the end of the stream.
    text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

// root binds to install.root, which is valid because install is declared before root and so is
// constructed first.
AgentInstall::AgentInstall() : root(install.root), certs(testkit::shared_certs())
{
    agent_dir = root / "zovagent";
    standby_dir = root / "standby";
    record_file = root / "record.jsonl";
    gate_file = root / "gate";
    state_dir = root / "state";
    output_file = root / "agent.out";
    log_file = agent_dir + "/log/zovagent.log";
    program = install.add_program("agent/zovagent", "zovagent");
    install.add_file("standby/zovctl", "standby/zovctl");
    // Given to the started child; the agent passes it on to the zovctl calls it runs.
    env = {{"ZOVCTL_RECORD", record_file},
           {"ZOVCTL_STATE_DIR", state_dir},
           {"ZOVCTL_GATE", gate_file},
           {"ZOVCTL_STEP_MS", "20"}};
    // Written at once, so that run works without any start.
    write_conf();
}

AgentInstall::~AgentInstall()
{
    // The gate goes first, so that children waiting on it can finish before the folder is searched
    // for leftovers.
    release_gate();
    if (agent)
        stop();
    // The agent never ends its children; once the gate is gone they finish
    // on their own. Whatever is left after that is ended here.
    testkit::wait_until([this] { return processes_in_agent_folder().empty(); }, 30s);
    for (int pid : processes_in_agent_folder())
        ::kill(pid, SIGKILL);
}

void AgentInstall::write_conf(const std::string& extra_general, const std::string& extra_api,
                              bool with_passphrase)
{
    std::string text = "[general]\n" + testkit::server_conf_lines(certs, conf_port);
    if (with_passphrase)
        text += "passphrase=" + passphrase + "\n";
    text += "debug=5\n";
    text += extra_general;
    text += "[api]\n";
    text += extra_api;
    testkit::write_file(agent_dir + "/conf/zovagent.conf", text);
}

void AgentInstall::start(std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    start_command(args);
}

void AgentInstall::start_command(const std::vector<std::string>& command)
{
    // Marked before launch, so that only a port reported by this start is read from the log.
    const std::size_t log_start = testkit::log_mark(log_file);
    agent = std::make_unique<testkit::Child>(command, root.path(), env, output_file);
    // A fixed conf_port is awaited as a listening socket; otherwise the port comes from the log
    // after the mark. A timeout on either path gives 0.
    port = conf_port != 0 ? (agent->wait_listening(conf_port, 30s) ? conf_port : 0)
                          : agent->wait_reported_port(log_file, log_start, 30s);
    if (port == 0)
        throw std::runtime_error("the agent did not start: " + testkit::read_file(output_file));
}

int AgentInstall::stop(int sig)
{
    if (!agent)
        return -1;
    const int code = agent->stop(30s, sig);
    // After the reset, running() is false and the destructor does not stop the agent again.
    agent.reset();
    return code;
}

bool AgentInstall::running()
{
    return agent && agent->running();
}

ModeResult AgentInstall::run(const std::string& args)
{
    std::vector<std::string> words;
    std::istringstream in(args);
    // Words are split on whitespace with no quoting, so an argument cannot contain a blank.
    for (std::string word; in >> word;)
        words.push_back(word);
    return install.run(program, words, root.path());
}

HttpReply AgentInstall::call(AgentCall call, std::chrono::milliseconds wait)
{
    return testkit::HttpsClient(port, certs.ca_pem, wait).exchange(request_text(call), true);
}

HttpReply AgentInstall::command(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& form)
{
    AgentCall c;
    c.command = name;
    // Only the command, passphrase and form are set; the other fields keep their defaults, for
    // example last_update "null".
    c.passphrase = passphrase;
    c.form = form;
    return call(c);
}

AgentCall AgentInstall::console_call(const std::string& command, const std::string& agent_id,
                                     unsigned short console_port, const std::string& session_id) const
{
    AgentCall c;
    c.command = command;
    c.passphrase = passphrase;
    c.agent_id = agent_id;
    c.console_port = std::to_string(console_port);
    c.session_id = session_id;
    return c;
}

std::vector<std::vector<std::string>> AgentInstall::recorded_calls() const
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(testkit::read_file(record_file));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> args;
        // Each line's child values are taken in order, so the line ["status","-v"] gives
        // {"status","-v"}.
        for (const auto& arg : parse_json(line))
            args.push_back(arg.second.data());
        calls.push_back(args);
    }
    return calls;
}

std::string AgentInstall::log_text() const
{
    return testkit::read_file(log_file);
}

bool AgentInstall::log_contains(const std::string& needle, std::chrono::milliseconds wait) const
{
    return testkit::wait_until([&] { return log_text().find(needle) != std::string::npos; }, wait);
}

void AgentInstall::hold_gate()
{
    testkit::write_file(gate_file, "");
}

void AgentInstall::release_gate()
{
    std::remove(gate_file.c_str());
}

std::vector<int> AgentInstall::processes_in_agent_folder() const
{
    std::vector<int> pids;
    std::error_code ec;
    // The path is resolved to its canonical form so that it can match the cwd link targets in
    // /proc. A missing folder gives an empty list.
    const fs::path folder = fs::canonical(agent_dir, ec);
    if (ec)
        return pids;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only entries with all-digit names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_error;
        // A process that has exited, or whose link cannot be read, is skipped.
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
        if (!link_error && cwd == folder)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

ConsoleStub::ConsoleStub(unsigned short port)
    : port_(port), config_("none.conf")
{
    auto& s = config_.settings;
    testkit::put_server_settings(s, testkit::shared_certs());
    s.put("general.listener_port", std::to_string(port_));
    // Session reads and writes time out after 3000, which bounds how long the destructor waits for
    // open connections.
    s.put(https::Session::io_timeout_key, "3000");
    config_.registry.insert("Repo", &repo_stand_in_);
    server_ = std::make_unique<https::Server>(io_, &config_, https::Server::session_factory<StubSession>(this));
    // Port 0: the system's choice, read back from the socket.
    port_ = server_->local_endpoint().port();
    // Started last, once the server has been created and the real port read back.
    loop_ = std::thread([this] { io_.run(); });
}

ConsoleStub::~ConsoleStub()
{
    // The listener goes once the loop has stopped (its pending accept must
    // not complete on a destroyed server); connections already on their own
    // threads end by themselves, bounded by the time-out, before the settings
    // they use go away.
    io_.stop();
    loop_.join();
    server_.reset();
    // Bounded: after 15s the destructor returns even if sessions are still live.
    testkit::wait_until([] { return https::Session::live_sessions() == 0; }, 15s);
}

std::vector<Push> ConsoleStub::pushes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned, so callers can iterate while the loop thread keeps appending.
    return pushes_;
}

void ConsoleStub::record(Push push)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pushes_.push_back(std::move(push));
}

Tree ConsoleStub::wait_for_record(const std::string& id, const std::function<bool(const Tree&)>& pred,
                                  std::chrono::milliseconds wait) const
{
    Tree found;
    // Each poll scans fresh copies from the earliest push. The first record that matches wins; on
    // timeout the result of wait_until is ignored and an empty tree is returned.
    testkit::wait_until(
        [&] {
            for (const auto& push : pushes()) {
                auto record = push.tasks.get_child_optional(id);
                if (record && pred(*record)) {
                    found = *record;
                    return true;
                }
            }
            return false;
        },
        wait);
    return found;
}

}  // namespace agent_test
