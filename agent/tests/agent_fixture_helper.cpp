#include "agent/tests/agent_fixture_helper.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "https/codecs.h"
#include "https/deadline_socket.h"
#include "https/tls_context.h"
#include "runtime/gzip.h"

namespace fs = std::filesystem;

namespace agent_test {

namespace {

// Writes to a connection that the peer has closed must fail, not end the test.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

const char* const accepted_reply =
    "{\"success\":true,\"response\":\"operation has been executed successfully\",\"data\":[]}";

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void split_reply(HttpReply& reply)
{
    const std::size_t end = reply.raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    reply.complete = true;
    std::istringstream head(reply.raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    reply.status_line = line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers[line.substr(0, colon)] = trim(line.substr(colon + 1));
    }
    reply.raw_body = reply.raw.substr(end + 4);
    reply.body = reply.raw_body;
    if (reply.header("Content-Encoding") == "gzip")
        reply.body = gunzip_string(reply.raw_body);
}

// The console side of a push: records it and accepts.
class StubSession : public ::Session {
public:
    using ::Session::Session;

    uint64_t handle_request(int) override
    {
        if (request.path != "/api/tasks")
            return write("HTTP/1.1 404 OK\r\nContent-Length: 0\r\n\r\n");
        Push push;
        push.cookie = request.header("Cookie");
        push.zovagent = request.header("X-zovagent");
        push.agent_id = request.param("agent_id");
        push.gztasks = request.param("gztasks");
        push.tasks = parse_json(gunzip_string(push.gztasks));
        config->registry.get<ConsoleStub>("ConsoleStub")->record(std::move(push));
        const std::string body = accepted_reply;
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: application/json\r\n\r\n" + body);
    }
};

}  // namespace

const testkit::TestCerts& shared_certs()
{
    static const testkit::TempDir dir;
    static const testkit::TestCerts certs = testkit::make_test_certs(dir.path());
    return certs;
}

std::string sh_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Tree parse_json(const std::string& text)
{
    std::istringstream in(text);
    Tree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string HttpReply::header(const std::string& name) const
{
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

HttpReply https_exchange(unsigned short port, const std::string& ca_pem, const std::string& raw,
                         std::chrono::milliseconds wait)
{
    HttpReply reply;
    boost::asio::io_context io;
    boost::asio::ssl::context context = make_tls_context();
    configure_client_context(context, testkit::read_file(ca_pem));
    TlsStream stream(io, context);
    stream.next_layer().set_timeout(static_cast<uint64_t>(wait.count()));
    boost::system::error_code ec;
    stream.next_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec)
        stream.handshake(boost::asio::ssl::stream_base::client, ec);
    if (!ec)
        boost::asio::write(stream, boost::asio::buffer(raw), ec);
    char buffer[16384];
    while (!ec) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        reply.raw.append(buffer, n);
    }
    // The agent closes without a TLS close notification: that is the end.
    if (ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated)
        reply.error = ec.message();
    split_reply(reply);
    return reply;
}

std::string request_text(const AgentCall& call)
{
    std::string body;
    for (const auto& field : call.form) {
        if (!body.empty())
            body += "&";
        body += field.first + "=" + url_encode(field.second);
    }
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
    text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

AgentInstall::AgentInstall() : certs(shared_certs())
{
    agent_dir = root / "zovagent";
    standby_dir = root / "standby";
    program = agent_dir + "/zovagent";
    record_file = root / "record.jsonl";
    gate_file = root / "gate";
    state_dir = root / "state";
    output_file = root / "agent.out";
    const std::string built_agent = std::string(ZOV_BINARY_DIR) + "/agent/zovagent";
    const std::string built_tool = std::string(ZOV_BINARY_DIR) + "/standby/zovctl";
    if (!fs::exists(built_agent) || !fs::exists(built_tool))
        throw std::runtime_error("build zovagent and zovctl first");
    const auto made = testkit::run_shell(
        "mkdir -p " + sh_quote(agent_dir + "/conf") + " " + sh_quote(agent_dir + "/log") + " " +
        sh_quote(standby_dir) + " && cp " + sh_quote(built_agent) + " " +
        sh_quote(program) + " && cp " + sh_quote(built_tool) + " " + sh_quote(standby_dir + "/zovctl"));
    if (made.exit_code != 0)
        throw std::runtime_error("cannot lay out the installation: " + made.output);
    port = testkit::free_port();
    env = {{"ZOVCTL_RECORD", record_file},
           {"ZOVCTL_STATE_DIR", state_dir},
           {"ZOVCTL_GATE", gate_file},
           {"ZOVCTL_STEP_MS", "20"}};
    write_conf();
}

AgentInstall::~AgentInstall()
{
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
    std::string text = "[general]\n";
    text += "listener_address=127.0.0.1\n";
    text += "listener_port=" + std::to_string(port) + "\n";
    if (with_passphrase)
        text += "passphrase=" + passphrase + "\n";
    text += "cert=" + certs.cert_pem + "\n";
    text += "ca=" + certs.ca_pem + "\n";
    text += "prikey=" + certs.key_pem + "\n";
    text += "certkey=" + certs.key_password + "\n";
    text += "debug=5\n";
    text += extra_general;
    text += "[api]\n";
    text += extra_api;
    testkit::write_file(agent_dir + "/conf/zovagent.conf", text);
}

void AgentInstall::start(std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    agent = std::make_unique<testkit::Child>(args, root.path(), env, output_file);
    const bool listening = testkit::wait_until(
        [this] { return testkit::port_open(port) || !agent->running(); }, 30s);
    if (!listening || !agent->running())
        throw std::runtime_error("the agent did not start: " + testkit::read_file(output_file));
}

int AgentInstall::stop(int sig)
{
    if (!agent)
        return -1;
    agent->signal(sig);
    const int code = agent->wait(30s);
    agent.reset();
    return code;
}

bool AgentInstall::running()
{
    return agent && agent->running();
}

ModeResult AgentInstall::run(const std::string& args)
{
    const std::string out = root / "mode.out";
    const std::string err = root / "mode.err";
    // In a subshell: run_shell sends the shell's own standard error to its
    // output; the program's goes where asked.
    const auto result = testkit::run_shell("(cd " + sh_quote(root.path()) + " && " + sh_quote(program) + " " +
                                           args + " >" + sh_quote(out) + " 2>" + sh_quote(err) + ")");
    return ModeResult{result.exit_code, testkit::read_file(out), testkit::read_file(err)};
}

HttpReply AgentInstall::call(AgentCall call, std::chrono::milliseconds wait)
{
    return https_exchange(port, certs.ca_pem, request_text(call), wait);
}

HttpReply AgentInstall::command(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& form)
{
    AgentCall c;
    c.command = name;
    c.passphrase = passphrase;
    c.form = form;
    return call(c);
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
        for (const auto& arg : parse_json(line))
            args.push_back(arg.second.data());
        calls.push_back(args);
    }
    return calls;
}

std::string AgentInstall::log_text() const
{
    return testkit::read_file(agent_dir + "/log/zovagent.log");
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
    const fs::path folder = fs::canonical(agent_dir, ec);
    if (ec)
        return pids;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_error;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
        if (!link_error && cwd == folder)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

ConsoleStub::ConsoleStub(unsigned short port)
    : port_(port != 0 ? port : testkit::free_port()), no_files_(nullptr, 0), config_("none.conf")
{
    const auto& certs = shared_certs();
    auto& s = config_.settings;
    s.put("general.listener_address", "127.0.0.1");
    s.put("general.listener_port", std::to_string(port_));
    s.put("general.cert", testkit::read_file(certs.cert_pem));
    s.put("general.prikey", testkit::read_file(certs.key_pem));
    s.put("general.certkey", certs.key_password);
    s.put("general.ca", testkit::read_file(certs.ca_pem));
    s.put("general.default_www_file", "index.html");
    s.put("general.www", "none");
    s.put(::Session::io_timeout_key, "3000");
    config_.registry.insert("Repo", &repo_stand_in_);
    config_.registry.insert("MemFile", &no_files_);
    config_.registry.insert("ConsoleStub", this);
    server_ = std::make_unique<Server>(io_, &config_, Server::session_factory<StubSession>());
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
    testkit::wait_until([] { return ::Session::live_sessions() == 0; }, 15s);
}

std::vector<Push> ConsoleStub::pushes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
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
