/*
 * Installs the console server program, runs it as a child process and talks to it over TLS for
 * tests. start writes a config with port 0, runs the program once with -x and the admin password,
 * then launches it and reads the port it bound from its log. The HTTP helpers use the client that
 * start creates, so start must succeed first. stop ends the child and also runs from the
 * destructor. The free helpers read new-record ids from JSON replies and drive a fake agent
 * listener to capture a session token.
 */
#include "console/tests/console_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <stdexcept>
#include <vector>

#include "tests/testkit/server_settings.h"
#include "tests/testkit/tls_listener.h"

namespace console_test {

using namespace std::chrono_literals;

const char* const ConsoleServer::admin_password = "Adm1n pass";

ConsoleServer::ConsoleServer() : dir(install.root) {}

ConsoleServer::~ConsoleServer()
{
    stop();
}

const testkit::TestCerts& ConsoleServer::certs() const
{
    return testkit::shared_certs();
}

// Returns an empty string on success, otherwise text naming the failing step, so callers treat any
// non-empty result as failure.
std::string ConsoleServer::start(const std::string& extra_general)
{
    std::string program;
    try {
        program = install.add_program("console/zovserver", "");
    } catch (const std::exception& e) {
        return std::string("install: ") + e.what();
    }
    // Port 0: the program reports the port it got in its log.
    testkit::write_file(dir / "conf/zovserver.conf",
                        "[general]\n" + testkit::server_conf_lines(certs(), 0) +
                            "repo=" + (dir / "conf/zovserver.db") + "\n" + extra_general + "\n");
    const testkit::ModeResult cleared = install.run(program, {"-x", admin_password}, dir.path());
    if (cleared.exit_code != 0)
        return "clear mode: " + cleared.out + cleared.err;
    const std::string log_file = dir / "log/zovserver.log";
    // The mark is taken before launching so the port search reads only log lines written by this
    // run, not lines from an earlier run.
    const std::size_t log_start = testkit::log_mark(log_file);
    child_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{program, "-d", "start", "-i"}, dir.path(),
        std::map<std::string, std::string>{}, dir / "server.txt");
    // A port of 0 here means no port was reported within 30 seconds.
    port = child_->wait_reported_port(log_file, log_start, 30s);
    if (port == 0)
        return "zovserver does not listen: " + output();
    client_ = std::make_unique<testkit::ConsoleClient>(port, certs().ca_pem);
    return "";
}

void ConsoleServer::stop()
{
    // Returning early when there is no child lets stop be called explicitly and then again from
    // the destructor.
    if (!child_)
        return;
    child_->stop(10s, SIGTERM);
    child_.reset();
}

std::string ConsoleServer::output() const
{
    return testkit::read_file(dir / "server.txt");
}

HttpReply ConsoleServer::get(const std::string& path, const std::string& token, bool gzip)
{
    return client_->get(path, token, gzip);
}

HttpReply ConsoleServer::post(const std::string& path, const Fields& fields,
                              const std::string& token, bool gzip)
{
    return client_->post(path, fields, token, gzip);
}

std::string ConsoleServer::login(const std::string& login, const std::string& password)
{
    return client_->login(login, password);
}

std::string ConsoleServer::log_text(const std::string& needle)
{
    const std::string path = dir / "log/zovserver.log";
    // Waits up to 10 seconds for needle to appear, then returns the whole log whether it appeared
    // or not.
    testkit::wait_until(
        [&] { return testkit::read_file(path).find(needle) != std::string::npos; }, 10s);
    return testkit::read_file(path);
}

std::string id_of_new(const HttpReply& reply)
{
    const auto tree = reply.json();
    // Returns an empty string unless success is "true" and data has at least one element; the id
    // comes from the first element.
    if (tree.get<std::string>("success", "") != "true")
        return "";
    const auto data = tree.get_child_optional("data");
    if (!data || data->empty())
        return "";
    return data->front().second.get<std::string>("id", "");
}

std::string agent_answer(const std::string& body)
{
    // Content-Length counts body bytes, so {"success":true} gives 16.
    return "HTTP/1.1 200 OK\r\nX-zovagent: yes\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Registers an agent aimed at a local TLS listener, triggers launch-updates and returns the
// session id header the server sends that agent; any failure gives an empty string.
std::string agent_push_token(ConsoleServer& server, const std::string& admin)
{
    const testkit::TestCerts& certs = server.certs();
    testkit::TlsListener agent(certs.cert_pem, certs.key_pem, certs.key_password);
    const std::string id = id_of_new(server.post("/api/agent",
                                                 {{"operation", "new"}, {"host", "127.0.0.1"},
                                                  {"port", std::to_string(agent.port())}, {"os", "linux"},
                                                  {"passphrase", "pp"}, {"userids", ""}},
                                                 admin));
    // Expects a fresh repository where this agent is the first record, with id 1.
    if (id != "1")
        return "";
    // The post runs on another thread because it blocks until the agent answers, while this thread
    // must accept and reply.
    auto launched = std::async(std::launch::async, [&] { return server.post("/api/launch-updates", {}, admin); });
    auto asked = agent.accept(60000, std::chrono::seconds(30));
    if (!asked)
        return "";
    const std::string request = asked->read_reply(30000);
    const std::string header = "X-quorserver-server-session_id: ";
    const std::size_t at = request.find(header);
    // The answer is sent even when the header is missing, so the pending post can finish before
    // launched.get() waits on it.
    asked->send(agent_answer("{\"success\":true}"));
    asked->close_notify();
    if (at == std::string::npos || launched.get().json().get<std::string>("success", "") != "true")
        return "";
    // Takes the text after the header name up to the next CRLF.
    return request.substr(at + header.size(), request.find("\r\n", at) - at - header.size());
}

}  // namespace console_test
