#include "console/session.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "console/agent_proxy.h"
#include "console/api_reply.h"
#include "console/api_routes.h"
#include "console/console_run.h"
#include "console/repo.h"
#include "console/task_updates.h"
#include "console/user_session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"

namespace console {

namespace {

// Paths whose requests need a valid browser session: the pages of the
// application and the API. A shorter path is compared whole.
bool needs_session(const std::string& path)
{
    const std::string head = path.substr(0, 4);
    return head == "/app" || head == "/api";
}

bool is_agent_command(const std::string& path)
{
    return path.compare(0, 9, "/api/run/") == 0;
}

// Routes that change state answer POST only; a page or a link cannot make a
// browser send one. The reads, and the download link of "get-file", also
// answer GET.
bool post_only(const std::string& path)
{
    static const char* const changing[] = {"/api/login", "/api/logout", "/api/agent", "/api/user",
                                           "/api/qcf",   "/api/tasks",  "/api/launch-updates"};
    for (const char* route : changing) {
        if (path == route)
            return true;
    }
    return is_agent_command(path) && path != "/api/run/get-file";
}

const char* const method_not_allowed_head =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n";

}  // namespace

bool Session::tracing() const
{
    return config->logger.level() >= 5;
}

uint64_t Session::handle_request(int gzip_accepted)
{
    ApiCaller caller;
    caller.session_id = request.cookie("session_id");
    if (holds_session(caller.session_id))
        signed_in();
    const bool refused_method = request.method != "POST" && post_only(request.path);
    if (request.path == "/api/login")
        return refused_method ? send_head(method_not_allowed_head) : login();

    if (needs_session(request.path)) {
        UserSession& users = *config->registry.get<UserSession>("UserSession");
        if (!identify(users, caller)) {
            const std::string page = config->get("general.default_www_file");
            return send_head(request.path.compare(0, 4, "/app") == 0
                                 ? ApiReply::page_redirect_head(page)
                                 : ApiReply::redirect_head(page));
        }
        if (refused_method)
            return send_head(method_not_allowed_head);
        if (request.path == "/api/logout") {
            users.logout(caller.session_id);
            return send_head(ApiReply::logout_head());
        }
    }

    const std::string reply = route(caller);
    if (!reply.empty())
        return send_json(reply, gzip_accepted, caller);
    if (is_agent_command(request.path))
        return forward_to_agent(caller, gzip_accepted);
    return 0;
}

uint64_t Session::forward_to_agent(ApiCaller& caller, int gzip_accepted)
{
    UserSession& users = *config->registry.get<UserSession>("UserSession");
    AgentProxy proxy(*config, *repo_as<Repo>(), users, *io, request, caller);
    // The first piece of a download is the agent's head: it gets our own
    // reply headers.
    bool head_sent = false;
    const AgentProxy::Answer answer = proxy.forward([this, &head_sent](std::string_view bytes) {
        if (head_sent)
            return write(bytes);
        head_sent = true;
        return write(with_reply_headers(std::string(bytes)));
    });
    switch (answer.kind) {
    case AgentProxy::Answer::Kind::download:
        // Head and bytes went out as the agent sent them (never compressed
        // here). The count covers both: a download of an empty file is still
        // an answer.
        return answer.sent;
    case AgentProxy::Answer::Kind::cut_short:
        // The connection ends here, so the browser cannot take the part it
        // got for the whole file.
        throw std::runtime_error("download from the agent cut short: " + answer.text);
    case AgentProxy::Answer::Kind::agent_reply:
        return send_json(answer.text, gzip_accepted, caller, false);
    case AgentProxy::Answer::Kind::reply:
        break;
    }
    if (answer.text.empty())
        return 0;
    return send_json(answer.text, gzip_accepted, caller);
}

bool Session::identify(UserSession& users, ApiCaller& caller)
{
    const double timeout = config->settings.get<double>("general.session_timeout");
    const auto checked = users.check(caller.session_id, timeout);
    if (checked.get<std::string>("success", "false") == "true") {
        caller.userid = checked.get<std::string>("result.userid", "");
        caller.role = checked.get<std::string>("result.role", "");
        caller.login = checked.get<std::string>("result.login", "");
        caller.agent_id = checked.get<std::string>("result.agent_id", "");
    }
    // An agent's token opens the push route and nothing else.
    if (caller.role == "agent" && request.path != "/api/tasks")
        return false;
    return !caller.userid.empty() && caller.userid != "null";
}

uint64_t Session::body_ceiling(const https::HttpMessage& head)
{
    const std::string token = head.cookie("session_id");
    if (!holds_session(token))
        return guest_ceiling();
    // Only an agent's task push carries whole task outputs (compressed).
    const UserSession& users = *config->registry.get<UserSession>("UserSession");
    if (head.path == "/api/tasks" && users.is_agent(token))
        return max_body();
    return form_ceiling();
}

std::string Session::busy_reply(const https::HttpMessage&) const
{
    const std::string body = ApiReply::not_done();
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\n" + reply_headers() + "\r\n" + body;
}

bool Session::holds_session(const std::string& token) const
{
    const UserSession& users = *config->registry.get<UserSession>("UserSession");
    const double timeout = config->settings.get<double>("general.session_timeout");
    return !token.empty() && users.holds(token, timeout);
}

std::string Session::reply_headers() const
{
    return transport_security + ConsoleRun::header_line();
}

uint64_t Session::login()
{
    UserSession& users = *config->registry.get<UserSession>("UserSession");
    std::string token;
    const auto verdict = guesses().attempt(peer_address(), [&] {
        const auto answer = users.login(request.param("login"), request.param("password"));
        token = answer.get<std::string>("result.sessionid", "");
        return !token.empty() && token != "null";
    });
    if (verdict == runtime::GuessThrottle::Verdict::dropped)
        throw std::runtime_error("too many wrong passwords, connection dropped");
    const bool accepted = verdict == runtime::GuessThrottle::Verdict::accepted;
    if (accepted)
        signed_in();
    else
        token.clear();
    const std::string reply = accepted ? ApiReply::login_accepted(token) : ApiReply::login_refused();
    // Never compressed, whatever the client accepts; the cookie goes out
    // also on a refusal.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                             "\r\n" + ApiReply::session_cookie(token) + reply_headers() +
                             "Content-Type: application/json \r\n\r\n" + reply;
    if (tracing())
        config->logger.trace("API respong: " + runtime::Logger::escaped(ApiReply::masked(text, token)));
    return write(text);
}

uint64_t Session::send_head(const std::string& head)
{
    if (tracing())
        config->logger.trace("API respong: " + runtime::Logger::escaped(head));
    return write(with_reply_headers(head));
}

std::string Session::route(ApiCaller& caller)
{
    const std::string& path = request.path;
    ApiRoutes api(*repo_as<Repo>(), request, caller);
    if (path == "/api/list-agents")
        return api.list("list-agents");
    if (path == "/api/list-agents-by-role")
        return api.list("list-agents-by-role");
    if (path == "/api/list-users")
        return api.list("list-users");
    if (path == "/api/list-qcfs")
        return api.list("list-qcfs");
    if (path == "/api/agent")
        return api.agent();
    if (path == "/api/user") {
        std::string reply = api.user();
        // A new password ends the user's other sessions: whoever learnt the
        // old one is out.
        if (api.password_changed())
            config->registry.get<UserSession>("UserSession")
                ->end_other_sessions(request.param("userid"), caller.session_id);
        return reply;
    }
    if (path == "/api/active-user")
        return api.active_user();
    if (path == "/api/get-version")
        return ApiReply::version(config->get("ver"));
    if (path == "/api/qcf")
        return api.qcf();
    if (path == "/api/tasks") {
        // Pushes are stored only under an agent's token, and only for that
        // agent; a browser stores nothing.
        if (caller.role != "agent")
            return ApiReply::agent_only();
        return task_updates(caller).store_push();
    }
    if (path == "/api/get-task-updates")
        return task_updates(caller).poll();
    if (path == "/api/launch-updates") {
        UserSession& users = *config->registry.get<UserSession>("UserSession");
        return AgentProxy(*config, *repo_as<Repo>(), users, *io, request, caller).launch_updates();
    }
    // Agent commands under "/api/run/" are answered by forward_to_agent.
    return "";
}

TaskUpdates Session::task_updates(const ApiCaller& caller)
{
    UserSession& users = *config->registry.get<UserSession>("UserSession");
    return TaskUpdates(*config, *repo_as<Repo>(), users, request, caller);
}

uint64_t Session::send_json(const std::string& reply, int gzip_accepted, const ApiCaller& caller,
                            bool trace_inflated)
{
    const std::string body = gzip_accepted == 1 ? runtime::gzip_string(reply) : reply;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: application/json\r\n" + reply_headers();
    if (caller.set_cookie)
        head += ApiReply::session_cookie(caller.session_id);
    head += gzip_accepted == 1 ? "Content-Encoding: gzip\r\n\r\n" : "\r\n";
    if (tracing()) {
        config->logger.trace("API respond: " + runtime::Logger::escaped(ApiReply::masked(head + body, caller.session_id)));
        if (gzip_accepted == 1 && trace_inflated) {
            try {
                config->logger.trace("decompressed respond: " +
                                     runtime::Logger::escaped(ApiReply::masked(runtime::gunzip_string(body), caller.session_id)));
            } catch (const std::exception&) {
            }
        }
    }
    return write(head + body);
}

}  // namespace console
