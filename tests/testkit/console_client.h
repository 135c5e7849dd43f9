#pragma once
// A browser of the console's API for tests: requests with the session
// cookie, form posts, and the login that yields the session token.

#include <string>

#include "tests/testkit/https_client.h"

namespace testkit {

class ConsoleClient {
public:
    ConsoleClient(unsigned short port, const std::string& ca_file);

    // gzip adds "Accept-Encoding: gzip, deflate"; token, when given, goes
    // into the "session_id" cookie.
    HttpReply get(const std::string& path, const std::string& token = "", bool gzip = false) const;
    HttpReply post(const std::string& path, const Fields& fields, const std::string& token = "",
                   bool gzip = false) const;
    // A request as given, head and body.
    HttpReply send_raw(const std::string& raw) const;
    // The token of a successful login, "" when refused.
    std::string login(const std::string& login, const std::string& password) const;

private:
    HttpReply send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token, bool gzip) const;

    HttpsClient client_;
};

}  // namespace testkit
