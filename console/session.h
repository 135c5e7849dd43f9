#pragma once
// The console's connection: the shared HTTPS session whose request handler
// is the console API. It checks the browser session of every path under
// "/app" and "/api", finds the route's handler in its table (login and
// logout, the API routes, the agent commands), writes the reply the handler
// returns, and leaves every other path to the static files of the web
// archive.

#include <cstdint>
#include <string>

#include "console/api_caller.h"
#include "console/reply.h"
#include "console/services.h"
#include "https/session.h"

namespace console {

struct Exchange;

class Session : public https::Session {
public:
    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
            const Services& services);

    // Bytes written as the reply; 0 when the path is left to the static files.
    uint64_t handle_request(int gzip_accepted) override;
    // "general.max_body_size" for an agent's task push, the form ceiling
    // for any other request with a valid session cookie, the guest ceiling
    // for the rest.
    uint64_t body_ceiling(const https::HttpMessage& head) override;
    // The plain failure answer.
    std::string busy_reply(const https::HttpMessage& head) const override;
    // A login carries the password.
    bool carries_secret(const https::HttpMessage& head) const override;
    // ApiReply::reply_headers(): browsers are told to reach the console over
    // HTTPS only, for a year, and which run of the console answers.
    std::string reply_headers() const override;

private:
    // The reply of the route that the request's path names, after the
    // checks of its method and of the caller's session.
    Reply answer(Exchange& exchange);
    // True when token is a session that is signed in and not timed out.
    bool holds_session(const std::string& token) const;
    // The session check; false when the caller has no valid session. An
    // agent's token is a session on "/api/tasks" only.
    bool identify(ApiCaller& caller);
    // A reply passed on in pieces: the first piece, its head, gets our own
    // reply headers.
    uint64_t write_piece(std::string_view bytes, bool& head_sent);

    uint64_t send(const Reply& reply, int gzip_accepted, const ApiCaller& caller);
    // A head without body (redirect, logout) or a whole reply, logged.
    uint64_t send_head(const std::string& head);
    uint64_t send_whole(const Reply& reply);
    // The JSON reply: 200, the reply gzip-compressed when accepted, the
    // cookie renewed when the caller asks for it. The inflated reply is
    // traced too unless the reply says otherwise.
    uint64_t send_json(const Reply& reply, int gzip_accepted, const ApiCaller& caller);
    bool tracing() const;

    Services services_;
};

}  // namespace console
