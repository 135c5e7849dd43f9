#pragma once
// The agent's connection: the shared HTTPS session with the agent's API as
// its request handler. Only POSTs to "/api/run/" that carry the agent's
// passphrase are served; a console that names its agent id is registered
// with the Pusher; the command named in "X-zovagent-command" is either one
// of the built-ins ("get-file", "get-host-info", "launch-updates") or a key
// of the settings' "api" table (see TableCommand). The session writes the
// reply its handler returns; every answer carries "X-zovagent: yes".

#include <cstdint>
#include <string>

#include "agent/reply.h"
#include "agent/services.h"
#include "https/session.h"

namespace agent {

class Session : public https::Session {
public:
    Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
            const Services& services);

    // Answers every request (never 0).
    uint64_t handle_request(int gzip_accepted) override;
    // The form ceiling for a POST to "/api/run/", the guest ceiling for any
    // other request.
    uint64_t body_ceiling(const https::HttpMessage& head) override;
    // A failure answer that says the agent is busy, with "X-zovagent".
    std::string busy_reply(const https::HttpMessage& head) const override;
    // A POST to "/api/run/" carries the passphrase.
    bool carries_secret(const https::HttpMessage& head) const override;

private:
    Reply answer();
    bool passphrase_matches(const https::HttpMessage& head) const;
    void register_console(const std::string& host);

    // The built-in commands.
    Reply download();
    Reply host_info();
    Reply launch_updates();

    uint64_t send_json(const std::string& reply, int gzip_accepted);

    Services services_;
};

}  // namespace agent
