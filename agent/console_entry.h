#pragma once
// One console that talks to this agent, as its request described it: where
// it listens, the token it wants back in the cookie "session_id", this
// agent's id in its repository, and the start stamp of the newest task it
// holds ("null" for a forwarded command, "" when it holds none).

#include <cstdint>
#include <string>

namespace agent {

struct ConsoleEntry {
    std::string host;         // address the console's request came from
    std::string port;         // "X-quorserver-server-port"
    std::string session_id;   // "X-quorserver-server-session_id"
    std::string agent_id;     // "X-zovagent-id"
    std::string last_update;  // "X-zovagent-last-update", percent-decoded
    int32_t initialised = 0;  // 1 once the first-contact list has been taken
    int32_t retry_budget = 1; // failed pushes left before the entry is dropped

    // Two entries are the same console when host and port are equal.
    bool same_console(const ConsoleEntry& other) const
    {
        return host == other.host && port == other.port;
    }
};

}  // namespace agent
