/*
 * Answers each HTTPS request of the console. handle_request reads the session cookie, then builds
 * an Exchange whose callbacks lead back into this session. answer routes the path through a static
 * table and checks the method and the caller's session, and send writes the returned Reply
 * according to its kind. Body ceilings and budget claims are chosen from the request head alone:
 * whether the cookie names a live session, and whether that session is an agent pushing to
 * "/api/tasks".
 */
#include "console/session.h"

#include <map>
#include <string_view>

#include "console/api_handlers.h"
#include "console/api_reply.h"
#include "console/exchange.h"
#include "console/messages.h"
#include "console/user_session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/log_line.h"
#include "runtime/messages.h"

namespace console {

namespace {

struct Route {
    // Each table entry is a captureless lambda, which converts to this plain function pointer and
    // calls the matching ApiHandlers member.
    Reply (*handler)(ApiHandlers& handlers);
    // Changes state, so answers POST only: a page or a link cannot make a
    // browser send one.
    bool post_only;
    // Answered without a browser session.
    bool guest;
};

// Every path with a handler of its own; the reads, and the download link of
// "get-file", also answer GET.
const std::map<std::string, Route>& routes()
{
    // Built once, on the first call. "/api/run/get-file" is listed with post_only false so that
    // its download link works by GET. Every other "/api/run/" command falls to the POST-only route
    // in route_of.
    static const std::map<std::string, Route> table = {
        {"/api/login", {[](ApiHandlers& h) { return h.login(); }, true, true}},
        {"/api/logout", {[](ApiHandlers& h) { return h.logout(); }, true, false}},
        {"/api/list-agents", {[](ApiHandlers& h) { return h.list("list-agents"); }, false, false}},
        {"/api/list-agents-by-role",
         {[](ApiHandlers& h) { return h.list("list-agents-by-role"); }, false, false}},
        {"/api/list-users", {[](ApiHandlers& h) { return h.list("list-users"); }, false, false}},
        {"/api/list-qcfs", {[](ApiHandlers& h) { return h.list("list-qcfs"); }, false, false}},
        {"/api/agent", {[](ApiHandlers& h) { return h.agent(); }, true, false}},
        {"/api/user", {[](ApiHandlers& h) { return h.user(); }, true, false}},
        {"/api/active-user", {[](ApiHandlers& h) { return h.active_user(); }, false, false}},
        {"/api/get-version", {[](ApiHandlers& h) { return h.version(); }, false, false}},
        {"/api/qcf", {[](ApiHandlers& h) { return h.qcf(); }, true, false}},
        {"/api/tasks", {[](ApiHandlers& h) { return h.store_tasks(); }, true, false}},
        {"/api/get-task-updates", {[](ApiHandlers& h) { return h.task_updates(); }, false, false}},
        {"/api/launch-updates", {[](ApiHandlers& h) { return h.launch_updates(); }, true, false}},
        {"/api/run/get-file", {[](ApiHandlers& h) { return h.agent_command(); }, false, false}},
    };
    return table;
}

// The route of path: its own, or for any other "/api/run/" + command the
// agent command's; nullptr when no handler answers it.
const Route* route_of(const std::string& path)
{
    static const Route agent_command = {[](ApiHandlers& h) { return h.agent_command(); }, true, false};
    const auto found = routes().find(path);
    if (found != routes().end())
        return &found->second;
    // "/api/run/" is nine characters. "/api/run/ping" gets the agent command route, while
    // "/api/run" is shorter, compares unequal and gets nullptr.
    return path.compare(0, 9, "/api/run/") == 0 ? &agent_command : nullptr;
}

// Paths whose requests need a valid browser session: the pages of the
// application and the API. A shorter path is compared whole.
bool needs_session(const std::string& path)
{
    // Only the first four characters count: "/api/x", "/app" and "/application" all need a
    // session, and "/ap" does not.
    const std::string head = path.substr(0, 4);
    return head == "/app" || head == "/api";
}

}  // namespace

// The web archive goes to the base session as its source of static files. services_ copies the
// bundle of references.
Session::Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
                 const Services& services)
    : https::Session(io, context, config, &services.web_archive), services_(services)
{
}

bool Session::tracing() const
{
    return config->logger.level() >= 5;
}

// Returns the byte count from send. It is 0 when answer returns Reply::none.
uint64_t Session::handle_request(int gzip_accepted)
{
    ApiCaller caller;
    caller.session_id = request.cookie("session_id");
    // signed_in runs before any route for a cookie that names a live session, and again through
    // the Exchange callback.
    if (holds_session(caller.session_id)) {
        signed_in();
        // An agent's push proves its host: it keeps the fast lane of the
        // password throttle, as a sign-in does.
        if (services_.users.is_agent(caller.session_id))
            guess_throttle()->known(peer_address());
    }
    // The write callback captures this flag by reference, so the Exchange must not be used after
    // handle_request returns. Only the first piece written through it gets the reply headers.
    bool head_sent = false;
    Exchange exchange{request,
                      caller,
                      services_,
                      *config,
                      [this](const std::function<bool()>& check) { return judge_secret(check); },
                      [this] { signed_in(); },
                      [this, &head_sent](std::string_view bytes) { return write_piece(bytes, head_sent); },
                      [this](https::BodyBudget::Grant& grant, uint64_t bytes) {
                          // A handler asks to read more body bytes; the claim names the caller's
                          // session and whether this is an agent push.
                          return body_budget().widen(body_claim(request, bytes), grant, bytes);
                      }};
    return send(answer(exchange), gzip_accepted, caller);
}

Reply Session::answer(Exchange& exchange)
{
    const std::string& path = request.path;
    const Route* route = route_of(path);
    // Computed for every route, but used only after the guest or session checks below.
    const bool refused_method = route && route->post_only && request.method != "POST";
    ApiHandlers handlers(exchange);
    // Guest routes skip the session check entirely. A GET to "/api/login" gets the
    // method-not-allowed head and never reaches the handler.
    if (route && route->guest)
        return refused_method ? Reply::head(msg::method_not_allowed_head) : route->handler(handlers);
    if (needs_session(path)) {
        // The session is checked before the method, so a caller without a session gets the
        // redirect even when the method is also wrong.
        if (!identify(exchange.caller)) {
            const std::string page = config->get("general.default_www_file");
            // Both redirects point at "general.default_www_file": pages under "/app" get the page
            // redirect head, and API paths get the other one.
            return Reply::head(path.compare(0, 4, "/app") == 0 ? ApiReply::page_redirect_head(page)
                                                                : ApiReply::redirect_head(page));
        }
        if (refused_method)
            return Reply::head(msg::method_not_allowed_head);
    }
    // Every route path starts with "/api", so a handler runs here only after identify succeeded. A
    // path without a route, such as an unknown "/api/..." or any file, returns none.
    return route ? route->handler(handlers) : Reply::none();
}

uint64_t Session::write_piece(std::string_view bytes, bool& head_sent)
{
    // Later pieces go out unchanged.
    if (head_sent)
        return write(bytes);
    head_sent = true;
    return write(with_reply_headers(std::string(bytes)));
}

bool Session::identify(ApiCaller& caller)
{
    // The timeout is read from the settings on every check, so a changed value applies to the next
    // request.
    const double timeout = config->settings.get<double>("general.session_timeout");
    const auto checked = services_.users.check(caller.session_id, timeout);
    // When the check fails, no field is copied and the caller keeps what it had.
    if (checked.get<std::string>("success", "false") == "true") {
        caller.userid = checked.get<std::string>("result.userid", "");
        caller.role = checked.get<std::string>("result.role", "");
        caller.login = checked.get<std::string>("result.login", "");
        caller.agent_id = checked.get<std::string>("result.agent_id", "");
    }
    // An agent's token opens the push route and nothing else.
    if (caller.role == "agent" && request.path != "/api/tasks")
        return false;
    // An empty userid, or the literal text "null", means no valid caller.
    return !caller.userid.empty() && caller.userid != "null";
}

uint64_t Session::body_ceiling(const https::HttpMessage& head)
{
    // Only the head is used here, because the ceiling is chosen before any body is read.
    const std::string token = head.cookie("session_id");
    if (!holds_session(token))
        return guest_ceiling();
    // Only an agent's task push carries whole task outputs (compressed).
    if (head.path == "/api/tasks" && services_.users.is_agent(token))
        return max_body();
    // A live session that is not an agent push gets the form ceiling.
    return form_ceiling();
}

https::BodyBudget::Claim Session::body_claim(const https::HttpMessage& head, uint64_t bytes)
{
    // Guests keep the base claim unchanged; only a live session adds its token and the agent-push
    // flag.
    https::BodyBudget::Claim claim = https::Session::body_claim(head, bytes);
    const std::string& token = head.cookie("session_id");
    if (!holds_session(token))
        return claim;
    claim.session = token;
    claim.agent_push = head.path == "/api/tasks" && services_.users.is_agent(token);
    return claim;
}

bool Session::carries_secret(const https::HttpMessage& head) const
{
    // A GET to "/api/login" is refused in answer, so only the POST carries the password.
    return head.method == "POST" && head.path == "/api/login";
}

std::string Session::busy_reply(const https::HttpMessage&) const
{
    const std::string body = ApiReply::busy();
    // The JSON head with the usual reply headers, no cookie, and false for an uncompressed body.
    return json_head(body.size(), reply_headers(), false) + body;
}

bool Session::holds_session(const std::string& token) const
{
    const double timeout = config->settings.get<double>("general.session_timeout");
    // The empty-token test comes first, so users.holds never receives an empty string.
    return !token.empty() && services_.users.holds(token, timeout);
}

std::string Session::reply_headers() const
{
    return ApiReply::reply_headers();
}

uint64_t Session::send(const Reply& reply, int gzip_accepted, const ApiCaller& caller)
{
    switch (reply.kind()) {
    case Reply::Kind::none:
        break;
    case Reply::Kind::sent:
        // The handler already wrote the reply in pieces through write_piece; this is its byte
        // count.
        return reply.bytes_sent();
    case Reply::Kind::head:
        return send_head(reply.text());
    case Reply::Kind::whole:
        return send_whole(reply);
    case Reply::Kind::json:
        return send_json(reply, gzip_accepted, caller);
    }
    // Reached by none, which means the static files answer the path.
    return 0;
}

uint64_t Session::send_head(const std::string& head)
{
    // The head is traced before the reply headers are added.
    if (tracing())
        config->logger.trace(msg::raw_reply_traced + runtime::LogLine::escaped(head));
    return write(with_reply_headers(head));
}

uint64_t Session::send_whole(const Reply& reply)
{
    if (tracing())
        config->logger.trace(msg::raw_reply_traced + runtime::LogLine::escaped(ApiReply::masked(reply.text(), reply.secret())));
    // Written as it is, without with_reply_headers; only the trace masks reply.secret().
    return write(reply.text());
}

uint64_t Session::send_json(const Reply& reply, int gzip_accepted, const ApiCaller& caller)
{
    // Only the value 1 selects gzip; any other value sends plain text.
    const bool gzip = gzip_accepted == 1;
    const std::string body = gzip ? runtime::gzip_string(reply.text()) : reply.text();
    const std::string cookie = caller.set_cookie ? ApiReply::session_cookie(caller.session_id) : std::string();
    // The length given in the head is that of the body actually sent, which is the compressed size
    // when gzip is used.
    const std::string head = json_head(body.size(), reply_headers() + cookie, gzip);
    if (tracing()) {
        // The session id is masked because the renewed cookie and the body can carry it.
        config->logger.trace(msg::json_reply_traced + runtime::LogLine::escaped(ApiReply::masked(head + body, caller.session_id)));
        if (gzip && reply.trace_inflated()) {
            // The body is inflated again only for the trace; a failure there is dropped so that
            // the reply is still written.
            try {
                config->logger.trace(runtime::msg::inflated_reply_traced +
                                     runtime::LogLine::escaped(ApiReply::masked(runtime::gunzip_string(body), caller.session_id)));
            } catch (const std::exception&) {
            }
        }
    }
    return write(head + body);
}

}  // namespace console
