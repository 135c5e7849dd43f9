#include "console/tests/console_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <map>
#include <stdexcept>
#include <vector>

#include "tests/testkit/server_settings.h"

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
    const std::size_t log_start = testkit::log_mark(log_file);
    child_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{program, "-d", "start", "-i"}, dir.path(),
        std::map<std::string, std::string>{}, dir / "server.txt");
    port = child_->wait_reported_port(log_file, log_start, 30s);
    if (port == 0)
        return "zovserver does not listen: " + output();
    client_ = std::make_unique<testkit::ConsoleClient>(port, certs().ca_pem);
    return "";
}

void ConsoleServer::stop()
{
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
    testkit::wait_until(
        [&] { return testkit::read_file(path).find(needle) != std::string::npos; }, 10s);
    return testkit::read_file(path);
}

std::string id_of_new(const HttpReply& reply)
{
    const auto tree = reply.json();
    if (tree.get<std::string>("success", "") != "true")
        return "";
    const auto data = tree.get_child_optional("data");
    if (!data || data->empty())
        return "";
    return data->front().second.get<std::string>("id", "");
}

}  // namespace console_test
