#pragma once
// A real zovserver for black-box tests of its HTTPS API: the built program
// copied into a temporary installation folder with conf/ and log/, a fresh
// repository made by its clear mode, and the run mode in the foreground on a
// loopback port of the system's choice (port 0, read back from its log);
// requests go through a console client that trusts the test CA.

#include <memory>
#include <string>

#include "tests/testkit/console_client.h"
#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"

namespace console_test {

using testkit::Fields;
using testkit::HttpReply;

class ConsoleServer {
public:
    static const char* const admin_password;

    ConsoleServer();
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Installs, creates the repository and starts the run mode; extra lines
    // go into the [general] section of the configuration file. "" when the
    // server listens, else what went wrong.
    std::string start(const std::string& extra_general = "");
    void stop();

    HttpReply get(const std::string& path, const std::string& token = "", bool gzip = false);
    HttpReply post(const std::string& path, const Fields& fields, const std::string& token = "",
                   bool gzip = false);
    // The token of a successful login, "" when refused.
    std::string login(const std::string& login, const std::string& password);

    // The log file's text, once it holds needle or a bounded wait is over.
    std::string log_text(const std::string& needle);
    std::string output() const;

    const testkit::TestCerts& certs() const;
    testkit::Install install;
    const testkit::TempDir& dir;   // the installation's folder
    unsigned short port = 0;       // where the started server listens

private:
    std::unique_ptr<testkit::ConsoleClient> client_;
    std::unique_ptr<testkit::Child> child_;
};

// A user account or agent made through the API; "" when creation failed.
std::string id_of_new(const HttpReply& reply);

// The reply of a stand-in agent to the console: 200 with "X-zovagent: yes".
std::string agent_answer(const std::string& body);

// The token with which an agent pushes its tasks to server: a stand-in agent
// is registered (as agent 1 of a console without agents) with admin's
// session, and launch-updates hands the token to it. "" when that fails.
std::string agent_push_token(ConsoleServer& server, const std::string& admin);

}  // namespace console_test
