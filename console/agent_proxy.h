#pragma once
// The console's side of its talks with the host agents: a browser's command
// forwarded to one agent ("/api/run/" + command) and the request to every
// agent to push its tasks again ("/api/launch-updates").
//
// Every request to a stored agent carries that agent's own token for its
// later pushes; a host that is not a stored agent (an admin's probe) gets a
// token that opens nothing. A browser's own token never leaves the console.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "console/api_caller.h"

namespace https { class HttpMessage; class WebClient; }
namespace runtime { class Config; }

namespace console {

class Repo;
class UserSession;

class AgentProxy {
public:
    using Fields = std::map<std::string, std::string>;

    // What the connection sends back for a forwarded command.
    struct Answer {
        enum class Kind {
            reply,          // text: a JSON reply of the console ("" when none)
            agent_reply,    // text: the agent's own JSON answer, passed on
            download,       // sent: the agent's file download went out as it came
            cut_short,      // the download broke off after some of it went out
        };
        Kind kind = Kind::reply;
        std::string text;
        uint64_t sent = 0;   // bytes written for a download
    };
    // Writes bytes to the browser; throws when that fails.
    using Sender = std::function<uint64_t(std::string_view bytes)>;

    AgentProxy(runtime::Config& config, Repo& repo, UserSession& users, boost::asio::io_context& io,
               const https::HttpMessage& request, ApiCaller& caller);

    // "/api/run/" followed by the command name. A file download goes to the
    // browser through send as it arrives from the agent, head and bytes as
    // the agent sent them, never held whole.
    Answer forward(const Sender& send);
    // "/api/launch-updates": the JSON reply; renews the caller's cookie.
    std::string launch_updates();
    // Agents asked at once by one launch-updates: a site's agents in one wave
    // rather than two (a second wave costs one whole exchange more), while
    // each exchange in flight holds one connection thread and one socket.
    static constexpr std::size_t launch_parallel = 32;

    // The body of a forwarded command: each browser field but "username" in
    // byte order of the names (names as sent, values percent-encoded), then
    // "username=" and the caller's login.
    static std::string command_body(const Fields& fields, const std::string& login);

private:
    struct Address {
        std::string host;
        std::string port;
        std::string passphrase;
        // The token the agent pushes with.
        std::string token;
    };

    // The reply that stops the command before anything is sent ("" when it
    // may go on); fills address.
    std::string check_command(Address& address);
    Answer exchange(const std::string& command, const Address& address, const Sender& send);
    // Sends the command on a connected client; a download's bytes go to send
    // as they come (passed tells so).
    void ask(https::WebClient& client, const std::string& command, const Address& address, const Sender& send,
             Answer& answer, bool& passed);
    // What the browser gets from the ended exchange.
    void read_answer(const https::WebClient& client, bool passed, const Sender& send, Answer& answer);
    // The answers of the given agents to launch-updates, by agent id.
    boost::property_tree::ptree ask_agents(const boost::property_tree::ptree& agents);
    // The agents of a "last-updates" result that the caller may reach: all
    // for an admin, the granted ones for anyone else.
    boost::property_tree::ptree reachable(const boost::property_tree::ptree& agents);
    // Asks one agent for its pushes; its answer read as JSON, or the text
    // "error" when the answer is none or not JSON.
    boost::property_tree::ptree launch_one(const std::string& agent_id, const std::string& host,
                           const std::string& port, const std::string& passphrase,
                           const std::string& started) const;
    void trace(const std::string& line) const;

    runtime::Config& config_;
    Repo& repo_;
    UserSession& users_;
    boost::asio::io_context& io_;
    const https::HttpMessage& request_;
    ApiCaller& caller_;
};

}  // namespace console
