// An agent's push with its right token keeps the pushing host in the fast
// lane of the console's password throttle, as a sign-in does: a console in
// this process (its repository, sessions and routes, on 127.0.0.1 at a port
// of the system's choice) with the throttle on a clock of the test's, a push
// from 127.0.0.2, then wrong logins from fresh addresses that take the
// program's turns for many seconds ahead; a login from the pushing address
// is checked at once, while the same login from a stranger waits its turn.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/console_config.h"
#include "console/repo.h"
#include "console/services.h"
#include "console/session.h"
#include "console/user_session.h"
#include "https/codecs.h"
#include "https/server.h"
#include "runtime/gzip.h"
#include "runtime/memfile.h"
#include "tests/testkit/fast_clock.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using Throttle = runtime::GuessThrottle;

const char* const admin_password = "admin password 1";

// The console's run mode in this process, its throttle on a clock that runs
// as fast as the steady clock but is the test's to read.
class LocalConsole {
public:
    LocalConsole()
        : certs_(testkit::shared_certs()),
          config_(dir_ / "zovserver.conf"),
          clock_(1),
          throttle_(Throttle::Limits(), clock_.now_function(), clock_.steady_at_function()),
          archive_(nullptr, 0)
    {
        testkit::run_shell("mkdir -p " + dir_ / "log");
        config_.apply_defaults();
        config_.logger.init("zovserver.log", dir_ / "log", 100000000, 9, 2);
        testkit::put_server_settings(config_.settings, certs_);
        config_.settings.put("general.listener_port", "0");

        repo_ = std::make_unique<console::Repo>(dir_ / "zovserver.db");
        ptree reset;
        reset.put("action", "reset-repo");
        reset.put("par.password", admin_password);
        repo_ok_ = repo_->execute(reset).get<std::string>("success", "") == "true";
        ptree agent;
        agent.put("action", "agent");
        agent.put("par.operation", "new");
        agent.put("par.host", "127.0.0.2");
        agent.put("par.port", "7891");
        agent.put("par.os", "linux");
        agent.put("par.passphrase", "pp");
        agent.put("par.userids", "");
        repo_ok_ = repo_ok_ && repo_->execute(agent).get<std::string>("success", "") == "true";

        config_.registry.insert("Repo", repo_.get());
        config_.registry.insert("MemFile", &archive_);
        users_ = std::make_unique<console::UserSession>(&config_);
        config_.registry.insert("UserSession", users_.get());
        config_.registry.insert(Throttle::registry_name, &throttle_);
        const console::Services services = console::Services::registered(config_, io_);
        server_ = std::make_unique<https::Server>(io_, &config_,
                                                  https::Server::session_factory<console::Session>(services));
        port_ = server_->local_endpoint().port();
        loop_ = std::thread([this] { io_.run(); });
    }

    ~LocalConsole()
    {
        // The server ends its connections, those waiting for their turn
        // included, and waits for their threads.
        io_.stop();
        loop_.join();
        server_.reset();
        config_.logger.stop();
    }

    bool repo_ok() const { return repo_ok_; }
    Throttle& throttle() { return throttle_; }
    const testkit::FastClock& clock() const { return clock_; }
    std::string agent_token() { return users_->agent_token("1"); }

    // A POST of body from the loopback address source, its answer not yet
    // read.
    std::unique_ptr<testkit::TlsConnection> post(const std::string& source, const std::string& path,
                                                 const std::string& body, const std::string& token = "") const
    {
        auto connection = std::make_unique<testkit::TlsConnection>(testkit::connect_loopback(port_, source),
                                                                   certs_.ca_pem);
        std::string head = "POST " + path + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        if (!token.empty())
            head += "Cookie: session_id=" + token + "\r\n";
        connection->send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return connection;
    }

    std::unique_ptr<testkit::TlsConnection> login(const std::string& source, const std::string& password) const
    {
        return post(source, "/api/login", "login=admin&password=" + https::url_encode(password));
    }

private:
    testkit::TempDir dir_;
    const testkit::TestCerts& certs_;
    console::ConsoleConfig config_;
    testkit::FastClock clock_;
    Throttle throttle_;
    runtime::MemFile archive_;
    std::unique_ptr<console::Repo> repo_;
    std::unique_ptr<console::UserSession> users_;
    bool repo_ok_ = false;
    boost::asio::io_context io_;
    std::unique_ptr<https::Server> server_;
    unsigned short port_ = 0;
    std::thread loop_;
};

// The body of an answer; "" when none came within timeout_ms.
std::string body_of(testkit::TlsConnection& connection, int timeout_ms)
{
    const std::string reply = connection.read_reply(timeout_ms);
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(PushFastLane, AgentThatPushedLogsInAtOnceWhileStrangersWaitTheirTurn)
{
    LocalConsole console;
    ASSERT_TRUE(console.repo_ok());
    Throttle& throttle = console.throttle();
    const auto now = [&] { return console.clock().now(); };

    const std::string tasks =
        "{\"1\":{\"id\":1,\"cmd\":\"sync\",\"started\":\"2024-01-01 00:00:01\",\"finished\":null}}";
    const std::string push = "agent_id=1&gztasks=" + https::url_encode(runtime::gzip_string(tasks));
    // A token that is no agent's opens no lane; the agent's own does.
    EXPECT_EQ(body_of(*console.post("127.0.0.3", "/api/tasks", push, "12345678901234567890"), 10000).find(
                  "\"success\":true"),
              std::string::npos);
    EXPECT_NE(body_of(*console.post("127.0.0.2", "/api/tasks", push, console.agent_token()), 10000).find(
                  "\"success\":true"),
              std::string::npos);
    EXPECT_TRUE(throttle.in_fast_lane("127.0.0.2"));
    EXPECT_FALSE(throttle.in_fast_lane("127.0.0.3"));

    // 120 wrong logins from 40 fresh addresses: 24 s of the program's turns.
    std::vector<std::unique_ptr<testkit::TlsConnection>> guesses;
    for (int i = 0; i < 120; ++i)
        guesses.push_back(console.login("127.0.0." + std::to_string(10 + i / 3), "guess " + std::to_string(i)));
    ASSERT_TRUE(testkit::wait_until([&] { return throttle.paced_turn() > now() + 15s; }, 30s));

    // A stranger's right password waits its turn behind them...
    auto stranger = console.login("127.0.0.60", admin_password);
    // ...while the pushing host's is checked at once, far ahead of the queue
    // (the bound leaves room for a loaded machine's handshakes).
    EXPECT_NE(body_of(*console.login("127.0.0.2", admin_password), 10000).find("\"success\": true"),
              std::string::npos);
    EXPECT_GT(throttle.paced_turn(), now() + 5s);
    EXPECT_EQ(stranger->read_reply(0), "") << "the stranger was answered before its turn";
    // The console stops with the rest still waiting for their turns.
}

}  // namespace
