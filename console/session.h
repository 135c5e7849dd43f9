#pragma once
// The console's connection: the shared HTTPS session whose request handler
// is the console API. It checks the browser session of every path under
// "/app" and "/api", answers login and logout, runs the API routes, and
// leaves every other path to the static files of the web archive.

#include <cstdint>
#include <string>

#include "console/api_caller.h"
#include "console/task_updates.h"
#include "https/session.h"

namespace console {

class UserSession;

class Session : public https::Session {
public:
    using https::Session::Session;

    // Bytes written as the reply; 0 when the path is left to the static files.
    uint64_t handle_request(int gzip_accepted) override;
    // "general.max_body_size" for an agent's task push, the form ceiling
    // for any other request with a valid session cookie, the guest ceiling
    // for the rest.
    uint64_t body_ceiling(const https::HttpMessage& head) override;
    // The plain failure answer.
    std::string busy_reply(const https::HttpMessage& head) const override;
    // Browsers are told to reach the console over HTTPS only, for a year,
    // and which run of the console answers.
    std::string reply_headers() const override;
    static constexpr const char* transport_security = "Strict-Transport-Security: max-age=31536000\r\n";

private:
    // True when token is a session that is signed in and not timed out.
    bool holds_session(const std::string& token) const;
    uint64_t login();
    // The session check; false when the caller has no valid session. An
    // agent's token is a session on "/api/tasks" only.
    bool identify(UserSession& users, ApiCaller& caller);
    // Writes a head without body (redirect, logout) and logs it.
    uint64_t send_head(const std::string& head);
    // The reply of the route named by the request path; "" when none
    // answers it.
    std::string route(ApiCaller& caller);
    // An agent command ("/api/run/" + command): the agent's answer passed
    // on, or the console's own reply; 0 when nothing answers it.
    TaskUpdates task_updates(const ApiCaller& caller);
    uint64_t forward_to_agent(ApiCaller& caller, int gzip_accepted);
    // The JSON reply: 200, the reply gzip-compressed when accepted, the
    // cookie renewed when the caller asks for it. The inflated reply is
    // traced too unless it is an agent's answer, traced already.
    uint64_t send_json(const std::string& reply, int gzip_accepted, const ApiCaller& caller,
                       bool trace_inflated = true);
    bool tracing() const;
};

}  // namespace console
