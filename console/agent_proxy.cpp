#include "console/agent_proxy.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "console/api_reply.h"
#include "console/api_routes.h"
#include "console/messages.h"
#include "console/repo.h"
#include "console/user_session.h"
#include "https/codecs.h"
#include "https/http_message.h"
#include "runtime/json.h"
#include "https/web_client.h"
#include "runtime/config.h"
#include "runtime/log_line.h"
#include "runtime/messages.h"
#include "transport/connection_threads.h"

namespace console {

namespace {

using ptree = boost::property_tree::ptree;

const char* const agent_path = "/api/run/";
const std::size_t agent_path_length = 9;
constexpr int trace_level = 5;

std::string failure(const std::string& response)
{
    return "{\"success\": false,\"response\": \"" + response + "\",\"data\":[]}";
}

std::string agent_not_found()
{
    return failure(console::msg::agent_not_found);
}

std::string agents_not_found()
{
    return failure(console::msg::agents_not_found);
}

std::string not_an_agent(const std::string& error_text)
{
    return failure(console::msg::not_an_agent + error_text + ")");
}

std::string no_response(const std::string& error_text)
{
    return failure(console::msg::agent_silent + error_text + ")");
}

bool succeeded(const ptree& reply)
{
    return reply.get<std::string>("success", "false") == "true";
}

bool has_header(const https::WebClient& client, const std::string& name)
{
    return client.response_headers.count(name) != 0;
}

bool is_download(const https::WebClient& client)
{
    const auto found = client.response_headers.find("Content-Disposition");
    return found != client.response_headers.end() &&
           found->second.find("attachment") != std::string::npos;
}

}  // namespace

AgentProxy::AgentProxy(runtime::Config& config, Repo& repo, UserSession& users, boost::asio::io_context& io,
                       const https::HttpMessage& request, ApiCaller& caller)
    : config_(config), repo_(repo), users_(users), io_(io), request_(request), caller_(caller)
{
}

void AgentProxy::trace(const std::string& line) const
{
    if (config_.logger.level() >= trace_level)
        config_.logger.trace(ApiReply::masked(line));
}

std::string AgentProxy::command_body(const Fields& fields, const std::string& login)
{
    std::string body;
    for (const auto& field : fields) {
        // The login of the session is the only user name the agent gets.
        if (field.first == "username")
            continue;
        body += field.first + "=" + https::url_encode(field.second) + "&";
    }
    return body + "username=" + https::url_encode(login);
}

AgentProxy::Answer AgentProxy::forward(const Sender& send)
{
    Answer answer;
    if (!caller_.is_admin_or_user()) {
        answer.text = ApiReply::admin_or_user();
        return answer;
    }
    Address address;
    answer.text = check_command(address);
    if (!answer.text.empty())
        return answer;
    return exchange(request_.path.substr(agent_path_length), address, send);
}

std::string AgentProxy::check_command(Address& address)
{
    const std::string agent_id = request_.param("agentid");
    // A known agent is reached at its stored address; without one an admin
    // may name a host that is not in the repository yet (to probe it).
    address.host = request_.param("host");
    address.port = request_.param("port");
    address.passphrase = request_.param("passphrase");
    ptree lookup;
    lookup.put("action", "getagentdata");
    lookup.put("par.agentid", agent_id);
    const ptree stored = repo_.execute(lookup);
    address.token = UserSession::powerless_token();
    if (succeeded(stored) && !agent_id.empty()) {
        address.host = stored.get<std::string>("result.host", "");
        address.port = stored.get<std::string>("result.port", "");
        address.passphrase = stored.get<std::string>("result.passphrase", "");
        const std::string token = users_.agent_token(agent_id);
        if (!token.empty())
            address.token = token;
    }

    ApiRoutes routes(repo_, request_, caller_);
    const bool granted = routes.granted(agent_id);
    if (caller_.is_admin() || granted)
        return "";
    if (address.host.empty() || address.port.empty() || address.passphrase.empty())
        return agent_not_found();
    return ApiReply::agent_not_granted();
}

AgentProxy::Answer AgentProxy::exchange(const std::string& command, const Address& address,
                                        const Sender& send)
{
    Answer answer;
    bool passed = false;   // the body of a download went piece by piece to send
    try {
        trace(console::msg::agent_call_traced + runtime::LogLine::escaped(command));
        https::WebClient client(io_, address.host, address.port, agent_path, config_.get("general.ca"));
        if (client.done.load() == 1)
            trace(console::msg::agent_unreachable_traced + client.error_text);
        else
            ask(client, command, address, send, answer, passed);
        read_answer(client, passed, send, answer);
    } catch (const std::exception& e) {
        config_.logger.error(console::msg::agent_call_failed + runtime::LogLine::escaped(e.what()));
        if (answer.sent > 0)
            answer.kind = Answer::Kind::cut_short;
    }
    return answer;
}

void AgentProxy::ask(https::WebClient& client, const std::string& command, const Address& address,
                     const Sender& send, Answer& answer, bool& passed)
{
    client.request_headers = {
        {"X-quorserver", "yes"},
        {"X-quorserver-server-port", config_.get("general.listener_port")},
        {"X-quorserver-server-session_id", address.token},
        {"X-zovagent-command", command},
        {"X-zovagent-id", request_.param("agentid")},
        {"X-zovagent-last-update", "null"},
        {"X-zovagent-passphrase", address.passphrase},
    };
    client.request_body = command_body(request_.params, caller_.login);
    // A download goes on as it comes; its head leaves with the first
    // bytes, so an agent that fails before any byte is still answered
    // with a reply.
    client.pass_body = [&client, &passed] {
        passed = has_header(client, "X-zovagent") && is_download(client) &&
                 !has_header(client, "Content-Encoding");
        return passed;
    };
    client.body_piece = [&client, &answer, &send](std::string_view piece) {
        if (answer.sent == 0)
            answer.sent += send(client.response_head);
        answer.sent += send(piece);
    };
    client();
}

void AgentProxy::read_answer(const https::WebClient& client, bool passed, const Sender& send, Answer& answer)
{
    const bool from_agent = has_header(client, "X-zovagent");
    // An exchange that broke after the agent's head has no whole answer
    // to pass on: a download would promise bytes that never come.
    const bool whole = client.error_text.empty();
    if (!from_agent)
        answer.text = not_an_agent(client.error_text);
    else if (!whole)
        answer.text = no_response(client.error_text);
    if (passed && answer.sent > 0 && !whole) {
        // The browser has the head and part of the file: only a broken
        // connection can tell it that the rest is missing.
        answer.kind = Answer::Kind::cut_short;
        answer.text = client.error_text;
        return;
    }
    if (passed && whole) {
        if (answer.sent == 0)
            answer.sent = send(client.response_head);   // an empty file
        answer.kind = Answer::Kind::download;
        return;
    }
    if (!answer.text.empty() && client.response_body.empty())
        answer.text = no_response(client.error_text);
    if (answer.text.empty()) {
        trace(console::msg::agent_reply_traced + client.response_body);
        answer.kind = Answer::Kind::agent_reply;
        answer.text = client.response_body;
    }
}

std::string AgentProxy::launch_updates()
{
    users_.clear_tasks(caller_.session_id);
    ptree query;
    query.put("action", "last-updates");
    query.put("par.sessionid", caller_.session_id);
    caller_.set_cookie = true;
    const ptree agents = repo_.execute(query);
    if (!succeeded(agents))
        return agents_not_found();
    trace(console::msg::web_clients + runtime::ptree_to_json(agents));

    const ptree none;
    ptree data;
    data.push_back(ptree::value_type("", ask_agents(reachable(agents.get_child("result", none)))));
    ptree reply;
    reply.add_child("data", data);
    reply.put("success", "true");
    reply.put("response", runtime::msg::operation_done);
    return runtime::ptree_to_json(reply);
}

ptree AgentProxy::ask_agents(const ptree& agents)
{
    // The agents are asked at the same time, at most launch_parallel at
    // once, each exchange within its own deadline: an agent that is down
    // costs one deadline in all, not one each. The helpers come from the
    // threads that wait for connections, so a page's first request starts no
    // thread of its own once the console has served a few.
    std::vector<const ptree::value_type*> listed;
    for (const auto& child : agents)
        listed.push_back(&child);
    std::vector<ptree> answers(listed.size(), ptree("error"));
    const auto failed = [this](const std::exception& e) {
        config_.logger.error(console::msg::agent_call_failed + std::string(e.what()));
    };
    transport::ConnectionThreads::run_all(
        listed.size(), launch_parallel,
        [&](std::size_t i) {
            const ptree& agent = listed[i]->second;
            try {
                answers[i] = launch_one(listed[i]->first, agent.get<std::string>("host", ""),
                                        agent.get<std::string>("port", ""),
                                        agent.get<std::string>("passphrase", ""),
                                        agent.get<std::string>("started", ""));
            } catch (const std::exception& e) {
                failed(e);
            }
        },
        failed);

    // In the repository's order of the agents, whatever order they answered in.
    ptree answered;
    for (std::size_t i = 0; i < listed.size(); ++i)
        answered.push_back(ptree::value_type(listed[i]->first, answers[i]));
    return answered;
}

ptree AgentProxy::reachable(const ptree& agents)
{
    if (caller_.is_admin())
        return agents;
    ApiRoutes routes(repo_, request_, caller_);
    ptree granted;
    for (const auto& agent : agents) {
        if (routes.granted(agent.first))
            granted.push_back(agent);
    }
    return granted;
}

ptree AgentProxy::launch_one(const std::string& agent_id, const std::string& host,
                             const std::string& port, const std::string& passphrase,
                             const std::string& started) const
{
    const uint64_t deadline_ms = https::WebClient::default_connect_timeout_ms;
    trace(console::msg::agent_connecting + runtime::LogLine::escaped(host));
    https::WebClient client(io_, host, port, agent_path, config_.get("general.ca"), deadline_ms);
    if (client.done.load() == 1) {
        trace(console::msg::agent_error_traced + client.error_text);
    } else {
        client.request_headers = {
            {"X-quorserver", "yes"},
            {"X-zovagent-command", "launch-updates"},
            {"X-quorserver-server-port", config_.get("general.listener_port")},
            {"X-quorserver-server-session_id", users_.agent_token(agent_id)},
            {"X-zovagent-passphrase", passphrase},
            {"X-zovagent-id", agent_id},
            {"X-zovagent-last-update", https::url_encode(started)},
        };
        client.request_body = "message=OK";
        // The agent answers this at once; one that keeps silent must not
        // hold the page that asked.
        client.read_timeout_ms = deadline_ms;
        client();   // the exchange runs on this agent's own thread
    }
    trace(console::msg::agent_reply_traced + client.response_body);
    ptree answer;
    if (!runtime::read_json_text(client.response_body, &answer))
        answer = ptree("error");
    return answer;
}

}  // namespace console
