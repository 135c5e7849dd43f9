#pragma once
// A real zovserver for black-box tests of its HTTPS API: the built program
// copied into a temporary installation folder with conf/ and log/, a fresh
// repository made by its clear mode, and the run mode in the foreground on a
// free loopback port; plus a small HTTPS client that trusts the test CA.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "tests/testkit/testkit.h"

namespace console_test {

// One HTTP reply as it came over the wire.
struct HttpReply {
    std::string raw;            // every byte received
    std::string head;           // status line to blank line, inclusive
    std::string status_line;    // without CR LF
    std::map<std::string, std::string> headers;   // first of each name
    std::string body;           // bytes after the head
    bool closed = false;        // the server ended the connection

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const;
    // The body, inflated when it came with "Content-Encoding: gzip".
    std::string text() const;
    // text() read as JSON; an empty tree when it is not JSON.
    boost::property_tree::ptree json() const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sends raw over a new TLS connection to 127.0.0.1:port, verified against
// ca_file, and reads one reply: up to its "Content-Length", or to the end of
// the connection when there is none. Every wait is bounded.
HttpReply https_exchange(unsigned short port, const std::string& ca_file, const std::string& raw);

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
    testkit::TempDir dir;
    unsigned short port = 0;

private:
    HttpReply send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token, bool gzip);

    std::unique_ptr<testkit::Child> child_;
};

// A user account or agent made through the API; "" when creation failed.
std::string id_of_new(const HttpReply& reply);

}  // namespace console_test
