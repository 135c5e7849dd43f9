/*
 * Builds and runs the end-to-end installation, plus a fake HTTPS server. Installation::start calls
 * install, which runs install_all and then copies a second agent folder and makes the state
 * folders. It then calls configure, which writes config files with port 0, fresh agent passphrases
 * and the repository step. Next it launches the three programs and reads each one's port from its
 * log. Only after that does it create the console client that post, login and send_raw use.
 * Program indexes mean the same thing in launch, child, conf_file, log_file and repo_file: 0 is
 * zovserver, 1 and 2 are the agents. FakeServer serves one connection at a time on its own thread
 * and shares the reply text and the request record with the test thread under mutex_.
 */
#include "tests/e2e/road_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "tests/testkit/server_settings.h"

namespace road_test {

namespace {

using namespace std::chrono_literals;

// argv run so that the program also ends when the test process dies
// without stopping it (a crash), instead of lingering on its port.
std::vector<std::string> with_parent(std::vector<std::string> argv)
{
    // setpriv --pdeathsig TERM sends the program SIGTERM when its parent dies, and "--" ends
    // setpriv's own options so the program's "-d" is not read as one. For example, {path, "-d"}
    // becomes {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--", path, "-d"}.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
    return argv;
}

std::string random_text()
{
    // 16 random bytes print as 32 hex digits plus a newline. Only the first 32 characters are
    // kept, so the newline is dropped. A nonzero exit or shorter output throws, so configure never
    // writes a passphrase without its random part.
    const auto r = testkit::run_shell("openssl rand -hex 16");
    if (r.exit_code != 0 || r.output.size() < 32)
        throw std::runtime_error("no random text: " + r.output);
    return r.output.substr(0, 32);
}

}  // namespace

// ---------------------------------------------------------------- FakeServer

FakeServer::FakeServer(const testkit::TestCerts& certs, std::string reply)
    : listener_(certs.cert_pem, certs.key_pem, certs.key_password), reply_(std::move(reply))
{
    // thread_ is the last member declared and is assigned in the body, so listener_, reply_ and
    // the mutex exist before serve starts reading them.
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer()
{
    // serve checks stop_ only at the top of its loop, so join waits for the accept or the
    // connection in progress to finish.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void FakeServer::set_reply(std::string reply)
{
    // serve_one copies reply_ under this same lock once per connection, so a new reply applies
    // from the next request read onward.
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<std::string> FakeServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the test can inspect it while serve_one keeps appending.
    return requests_;
}

std::string FakeServer::agent_reply(const std::string& json)
{
    // Content-Length is the byte count of json, so the client reads exactly the body. For example,
    // "{}" gives "Content-Length: 2".
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\nContent-Type: application/json\r\nX-zovagent: yes\r\n\r\n" + json;
}

void FakeServer::serve()
{
    while (!stop_) {
        // Any exception from accept or serve_one is swallowed so that one bad client never ends
        // the loop; only stop_ does.
        try {
            if (auto connection = listener_.accept(100, 10s))
                serve_one(*connection);
        } catch (const std::exception&) {
            // A client that failed its handshake: wait for the next one.
        }
    }
}

void FakeServer::serve_one(testkit::TlsConnection& connection)
{
    // Reads until http_message_length sees a whole message (head plus Content-Length bytes) in
    // connection.rest, or until read_more stops returning 1. Either way, whatever arrived is
    // recorded, so a request cut short still shows up in requests().
    while (testkit::http_message_length(connection.rest) == std::string::npos &&
           connection.read_more(10000) == 1) {
    }
    std::string reply;
    {
        // Recording the request and copying the reply happen in one locked step, after the request
        // has arrived, so set_reply and requests() always see a consistent pair.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(connection.rest);
        reply = reply_;
    }
    try {
        // An empty reply sends nothing, so the client sees the connection close without any
        // answer.
        if (!reply.empty())
            connection.send(reply);
    } catch (const std::exception&) {
        // The client went away first; it is told nothing more.
    }
    // close_notify runs even after a failed send, so every connection ends the same way.
    connection.close_notify();
}

// -------------------------------------------------------------- Installation

const char* const Installation::admin_password = "road Adm1n";

// certs_ binds to the certificates from shared_certs. FakeServers built from certs() therefore
// present the same certificates that the console client trusts.
Installation::Installation() : certs_(testkit::shared_certs()) {}

Installation::~Installation()
{
    // Stopping here means that deleting the Installation ends all three programs, even if no test
    // called stop.
    stop();
}

std::string Installation::install()
{
    try {
        install_.install_all();
    } catch (const std::exception& e) {
        // A failed install_all comes back as its message rather than as an exception, which keeps
        // start's contract of "" on success and text on failure.
        return e.what();
    }
    // The second agent: its own folder beside the first, so that its
    // "../standby" is the same tool.
    const auto copied = testkit::run_shell(
        "cp -R " + testkit::sh_quote(install_ / "zovagent") + " " +
        testkit::sh_quote(install_ / "zovagent2") + " && mkdir -p " +
        testkit::sh_quote(install_ / "zovagent/tmp") + " " +
        testkit::sh_quote(install_ / "zovagent2/tmp") + " " + testkit::sh_quote(install_ / "state1") +
        " " + testkit::sh_quote(install_ / "state2"));
    // The shell command chains with &&, so any failed copy or mkdir stops it and its combined
    // output is returned.
    if (copied.exit_code != 0)
        return "second agent: " + copied.output;
    // standby_dir and gate_file are set only once every step succeeded; after an earlier failure
    // they stay empty.
    standby_dir = install_ / "standby";
    gate_file = install_ / "gate";
    return "";
}

std::string Installation::configure(const std::string& extra_general)
{
    // Port 0 everywhere: each program reports the port it got in its log.
    testkit::write_file(install_ / "zovserver/conf/zovserver.conf",
                        "[general]\n" + testkit::server_conf_lines(certs_, 0) +
                            "debug=5\nsession_timeout=900\n" + extra_general + "\n");
    const char* folders[2] = {"zovagent", "zovagent2"};
    for (int i = 0; i < 2; ++i) {
        // Each run gets a fresh "pass-" plus 32 hex digits per agent. They are kept in
        // agent_passphrase so tests can call an agent directly and check that the logs never show
        // them.
        agent_passphrase[i] = "pass-" + random_text();
        testkit::write_file(install_ / (std::string(folders[i]) + "/conf/zovagent.conf"),
                            "[general]\n" + testkit::server_conf_lines(certs_, 0) +
                                "passphrase=" + agent_passphrase[i] +
                                "\nworkdir=../standby\ndebug=5\n");
    }
    // This runs before any program is launched, in the zovserver folder. A nonzero exit stops
    // start and returns the tool's stdout and stderr under "repository:".
    const testkit::ModeResult cleared = install_.run(
        install_ / "zovserver/zovserver", {"-x", admin_password}, install_ / "zovserver");
    if (cleared.exit_code != 0)
        return "repository: " + cleared.out + cleared.err;
    return "";
}

std::string Installation::start(const std::string& extra_general)
{
    std::string failed = install();
    if (failed.empty())
        failed = configure(extra_general);
    if (!failed.empty())
        return failed;

    std::size_t log_start[3];
    for (int i = 0; i < 3; ++i) {
        // Each log's current end is marked before its program starts, so wait_reported_port reads
        // only lines from this launch and not ones left by an earlier run.
        log_start[i] = testkit::log_mark(log_file(i));
        launch(i);
    }

    unsigned short* ports[3] = {&console_port, &agent_port[0], &agent_port[1]};
    testkit::Child* children[3] = {console_.get(), agents_[0].get(), agents_[1].get()};
    // All three are launched before any port is awaited, so their start-ups overlap. A port of 0
    // means nothing was reported within 30 s, and start returns all three programs' output.
    for (int i = 0; i < 3; ++i) {
        *ports[i] = children[i]->wait_reported_port(log_file(i), log_start[i], 30s);
        if (*ports[i] == 0)
            return "a program does not listen (" + log_file(i) + "):\n" + outputs();
    }
    // The client exists only once start has succeeded. post, login and send_raw dereference
    // client_, so they must be called only after start returned "".
    client_ = std::make_unique<testkit::ConsoleClient>(console_port, certs_.ca_pem);
    return "";
}

void Installation::launch(int program)
{
    if (program == 0) {
        console_ = std::make_unique<testkit::Child>(
            with_parent(std::vector<std::string>{install_ / "zovserver/zovserver", "-d", "start", "-i"}),
            install_ / "zovserver", std::map<std::string, std::string>{}, install_ / "zovserver.out");
        return;
    }
    // Agent programs 1 and 2 map to i = 0 and 1 for agents_, programs and the .out names, while
    // state_dir keeps the 1-based number (state1, state2).
    const int i = program - 1;
    std::map<std::string, std::string> env = {
        {"ZOVCTL_STEP_MS", "50"},
        {"ZOVCTL_STATE_DIR", state_dir(program)},
    };
    // Only the first agent gets ZOVCTL_GATE, so the gate file can hold only its operations. Both
    // agents get ZOVCTL_STEP_MS=50.
    if (i == 0)
        env["ZOVCTL_GATE"] = gate_file;
    const char* programs[2] = {"zovagent/zovagent", "zovagent2/zovagent"};
    const std::string path = install_ / programs[i];
    // The working folder is the program's own folder, the path up to its last slash. From there,
    // each agent's workdir=../standby reaches the shared standby folder.
    agents_[i] = std::make_unique<testkit::Child>(
        with_parent(std::vector<std::string>{path, "-d", "start", "-i"}), path.substr(0, path.rfind('/')), env,
        install_ / ("agent" + std::to_string(i + 1) + ".out"));
}

std::unique_ptr<testkit::Child>& Installation::child(int program)
{
    // program must be 0, 1 or 2; agents_ is indexed one lower.
    return program == 0 ? console_ : agents_[program - 1];
}

void Installation::kill_program(int program)
{
    if (!child(program))
        return;
    // The Child is reset after being killed, so later child() checks treat the program as gone and
    // restart_program builds a fresh one.
    child(program)->stop(10s, SIGKILL);
    child(program).reset();
}

void Installation::pause_program(int program, bool paused)
{
    if (child(program))
        child(program)->signal(paused ? SIGSTOP : SIGCONT);
}

std::string Installation::restart_program(int program)
{
    // The port is read before the new launch, because the restarted program must reuse the port
    // the tests already stored.
    const unsigned short port = program == 0 ? console_port : agent_port[program - 1];
    // The port it had, from now on in its configuration.
    std::string conf = testkit::read_file(conf_file(program));
    const std::string chosen = "listener_port=0\n";
    // Only the first "listener_port=0\n" is replaced. For example, with port 40123 it becomes
    // "listener_port=40123\n". If that text is absent, for instance after an earlier restart, the
    // file is written back unchanged.
    const std::size_t at = conf.find(chosen);
    if (at != std::string::npos)
        conf.replace(at, chosen.size(), "listener_port=" + std::to_string(port) + "\n");
    testkit::write_file(conf_file(program), conf);
    launch(program);
    // With the port now fixed, wait_listening checks it directly instead of scanning the log as
    // start does.
    if (!child(program)->wait_listening(port, 30s))
        return "program " + std::to_string(program) + " does not listen again:\n" + outputs();
    return "";
}

std::string Installation::conf_file(int program) const
{
    const char* const confs[3] = {"zovserver/conf/zovserver.conf", "zovagent/conf/zovagent.conf",
                                  "zovagent2/conf/zovagent.conf"};
    // program must be 0, 1 or 2, as for every table indexed this way.
    return install_ / confs[program];
}

std::string Installation::repo_file(int program) const
{
    const char* const repos[3] = {"zovserver/conf/zovserver.db", "zovagent/conf/zovagent.db",
                                  "zovagent2/conf/zovagent.db"};
    return install_ / repos[program];
}

std::string Installation::state_dir(int agent) const
{
    // Takes the 1-based agent number, so agent 1 gives the state1 folder that install created.
    return install_ / ("state" + std::to_string(agent));
}

void Installation::stop()
{
    std::unique_ptr<testkit::Child>* all[3] = {&console_, &agents_[0], &agents_[1]};
    // All are told at once; each is then given its time.
    for (auto* child : all) {
        // SIGTERM goes to all running programs first, so their shutdowns overlap and the 10 s
        // waits need not add up.
        if (*child)
            (*child)->signal(SIGTERM);
    }
    for (auto* child : all) {
        if (*child)
            (*child)->finish(10s);
        // reset runs for every slot, running or not, so a later start or restart finds all three
        // empty.
        child->reset();
    }
}

HttpReply Installation::send_raw(const std::string& raw)
{
    return client_->send_raw(raw);
}

HttpReply Installation::post(const std::string& path, const Fields& fields, const std::string& token,
                             bool gzip)
{
    return client_->post(path, fields, token, gzip);
}

std::string Installation::login(const std::string& login, const std::string& password)
{
    return client_->login(login, password);
}

std::string Installation::log_file(int program) const
{
    const char* const logs[3] = {"zovserver/log/zovserver.log", "zovagent/log/zovagent.log",
                                 "zovagent2/log/zovagent.log"};
    return install_ / logs[program];
}

std::string Installation::console_log() const
{
    return testkit::read_file(log_file(0));
}

std::string Installation::agent_log(int index) const
{
    return testkit::read_file(log_file(index + 1));
}

std::string Installation::outputs() const
{
    // Read after a failure, this shows what each program printed, labelled in program-index order.
    return "zovserver:\n" + testkit::read_file(install_ / "zovserver.out") + "\nzovagent:\n" +
           testkit::read_file(install_ / "agent1.out") + "\nzovagent2:\n" +
           testkit::read_file(install_ / "agent2.out");
}

}  // namespace road_test
