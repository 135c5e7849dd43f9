#include "console/api_handlers.h"

#include <stdexcept>

#include "console/agent_proxy.h"
#include "console/api_reply.h"
#include "console/api_routes.h"
#include "console/messages.h"
#include "console/task_updates.h"
#include "console/user_session.h"
#include "https/http_message.h"
#include "runtime/config.h"

namespace console {

Reply ApiHandlers::login()
{
    std::string token;
    const bool accepted = ex_.judge_secret([&] {
        const auto answer =
            ex_.services.users.login(ex_.request.param("login"), ex_.request.param("password"));
        token = answer.get<std::string>("result.sessionid", "");
        return !token.empty() && token != "null";
    });
    if (accepted)
        ex_.signed_in();
    else
        token.clear();
    const std::string reply = accepted ? ApiReply::login_accepted(token) : ApiReply::login_refused();
    // Never compressed, whatever the client accepts.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                             "\r\n" + ApiReply::session_cookie(token) + ApiReply::reply_headers() +
                             "Content-Type: application/json \r\n\r\n" + reply;
    return Reply::whole(text, token);
}

Reply ApiHandlers::logout()
{
    ex_.services.users.logout(ex_.caller.session_id);
    return Reply::head(ApiReply::logout_head());
}

Reply ApiHandlers::list(const std::string& action)
{
    return Reply::json(ApiRoutes(ex_.services.repo, ex_.request, ex_.caller).list(action));
}

Reply ApiHandlers::agent()
{
    return Reply::json(ApiRoutes(ex_.services.repo, ex_.request, ex_.caller).agent());
}

Reply ApiHandlers::user()
{
    ApiRoutes api(ex_.services.repo, ex_.request, ex_.caller);
    std::string reply = api.user();
    // Whoever learnt the old password is out: the sessions of the user that
    // the update changed, whatever spelling of its id the form used.
    if (api.password_changed()) {
        if (const auto userid = ex_.services.repo.user_id(ex_.request.param("userid")))
            ex_.services.users.end_other_sessions(*userid, ex_.caller.session_id);
    }
    return Reply::json(std::move(reply));
}

Reply ApiHandlers::active_user()
{
    return Reply::json(ApiRoutes(ex_.services.repo, ex_.request, ex_.caller).active_user());
}

Reply ApiHandlers::version()
{
    return Reply::json(ApiReply::version(ex_.config.get("ver")));
}

Reply ApiHandlers::qcf()
{
    return Reply::json(ApiRoutes(ex_.services.repo, ex_.request, ex_.caller).qcf());
}

Reply ApiHandlers::store_tasks()
{
    // Pushes are stored only under an agent's token, and only for that
    // agent; a browser stores nothing.
    if (ex_.caller.role != "agent")
        return Reply::json(ApiReply::agent_only());
    return Reply::json(
        TaskUpdates(ex_.config, ex_.services.repo, ex_.services.users, ex_.request, ex_.caller).store_push(ex_.hold_room));
}

Reply ApiHandlers::task_updates()
{
    return Reply::json(
        TaskUpdates(ex_.config, ex_.services.repo, ex_.services.users, ex_.request, ex_.caller).poll());
}

Reply ApiHandlers::launch_updates()
{
    const Services& s = ex_.services;
    return Reply::json(AgentProxy(ex_.config, s.repo, s.users, s.io, ex_.request, ex_.caller).launch_updates());
}

Reply ApiHandlers::agent_command()
{
    const Services& s = ex_.services;
    AgentProxy proxy(ex_.config, s.repo, s.users, s.io, ex_.request, ex_.caller);
    const AgentProxy::Answer answer = proxy.forward(ex_.write_piece);
    switch (answer.kind) {
    case AgentProxy::Answer::Kind::download:
        // Head and bytes went out as the agent sent them (never compressed
        // here). The count covers both: a download of an empty file is still
        // an answer.
        return Reply::sent(answer.sent);
    case AgentProxy::Answer::Kind::cut_short:
        throw std::runtime_error(msg::download_cut_short + answer.text);
    case AgentProxy::Answer::Kind::agent_reply:
        return Reply::json(answer.text, false);
    case AgentProxy::Answer::Kind::reply:
        break;
    }
    return answer.text.empty() ? Reply::none() : Reply::json(answer.text);
}

}  // namespace console
