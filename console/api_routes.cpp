/*
 * Carries out the console's data routes: it builds repository requests as trees with an "action"
 * and a "par" child, checks the caller's role and agent grants, runs the request through
 * Repo::execute and returns the answer as JSON text. granted asks the repository with a
 * check-host-permit request, and qcf_granted builds on it. user() records whether a password was
 * changed, and the handler reads that afterwards, so it must call user() first.
 */
#include "console/api_routes.h"

#include "console/api_reply.h"
#include "console/repo.h"
#include "https/http_message.h"
#include "runtime/json.h"

namespace console {

namespace {

using ptree = boost::property_tree::ptree;

bool succeeded(const ptree& reply)
{
    // The value is compared as text, and a missing "success" counts as a failure.
    return reply.get<std::string>("success", "false") == "true";
}

// "result" of a check-host-permit answer as a count; 0 when absent or not
// a number.
long long permit_count(const ptree& reply)
{
    return reply.get<long long>("result", 0);
}

}  // namespace

ApiRoutes::ApiRoutes(Repo& repo, const https::HttpMessage& request, const ApiCaller& caller)
    : repo_(repo), request_(request), caller_(caller)
{
}

ApiRoutes::ptree ApiRoutes::execute(const ptree& request)
{
    return repo_.execute(request);
}

ApiRoutes::ptree ApiRoutes::form_request(const std::string& action) const
{
    ptree tree;
    tree.put("action", action);
    ptree par;
    // Each browser field becomes a child of "par" under its own name, unchecked, in the order
    // params yields them.
    for (const auto& field : request_.params)
        par.push_back(ptree::value_type(field.first, ptree(field.second)));
    tree.add_child("par", par);
    return tree;
}

bool ApiRoutes::granted(const std::string& agent_id)
{
    ptree permit;
    permit.put("action", "check-host-permit");
    permit.put("par.agent_id", agent_id);
    permit.put("par.user_id", caller_.userid);
    const ptree reply = execute(permit);
    // The check passes only when the repository reports success and also counts at least one
    // permit. An empty agent id is still sent to the repository.
    return succeeded(reply) && permit_count(reply) > 0;
}

std::string ApiRoutes::list(const std::string& action)
{
    ptree tree;
    tree.put("action", action);
    // Only this action takes a parameter; the other list actions send the action alone.
    if (action == "list-agents-by-role")
        tree.put("par.role", request_.param("role"));
    return runtime::ptree_to_json(execute(tree));
}

std::string ApiRoutes::agent()
{
    const bool show = request_.param("operation") == "show";
    // A non-admin may only show an agent.
    if (!caller_.is_admin() && !show)
        return ApiReply::admin_only();
    // Asked for every caller; only a non-admin depends on the answer.
    const bool allowed = granted(request_.param("agentid"));
    if (!caller_.is_admin() && !allowed)
        return ApiReply::agent_not_granted();
    // The repository gets the browser's fields as given, so the agent it shows is the one whose
    // grant was checked.
    ptree reply = execute(form_request("agent"));
    if (!caller_.is_admin()) {
        // The passphrase opens the agent to anyone who holds it; only an
        // admin edits agents and so needs to see it.
        if (auto data = reply.get_child_optional("data")) {
            for (auto& element : *data)
                element.second.erase("passphrase");
        }
    }
    return runtime::ptree_to_json(reply);
}

std::string ApiRoutes::user()
{
    const bool own_show =
        request_.param("operation") == "show" && request_.param("userid") == caller_.userid;
    if (!caller_.is_admin() && !own_show)
        return ApiReply::admin_only();
    const ptree reply = execute(form_request("user"));
    // Set only for an update that carried a non-empty password and that the repository accepted.
    password_changed_ = request_.param("operation") == "update" && !request_.param("password").empty() &&
                        succeeded(reply);
    return runtime::ptree_to_json(reply);
}

std::string ApiRoutes::active_user()
{
    ptree tree;
    tree.put("action", "user");
    // The caller's own id is used, whatever the request's fields say.
    tree.put("par.userid", caller_.userid);
    tree.put("par.operation", "show");
    return runtime::ptree_to_json(execute(tree));
}

bool ApiRoutes::qcf_granted(const std::string& qcfid)
{
    ptree show;
    show.put("action", "qcf");
    show.put("par.operation", "show");
    show.put("par.qcfid", qcfid);
    const ptree reply = execute(show);
    const auto data = reply.get_child_optional("data");
    // The check fails when the show fails, has no data or has empty data; only the first element
    // of data is read.
    if (!succeeded(reply) || !data || data->empty())
        return false;
    const ptree& stored = data->front().second;
    // Both stored agents must be granted. A missing id reads as "" and is checked like any other.
    return granted(stored.get<std::string>("agent_id_1", "")) &&
           granted(stored.get<std::string>("agent_id_2", ""));
}

std::string ApiRoutes::qcf()
{
    if (!caller_.is_admin_or_user())
        return ApiReply::admin_or_user();
    if (!caller_.is_admin()) {
        // A user works only on QCFs between agents granted to that user: the
        // stored pair for a change or a deletion, the new pair for a
        // creation or a change.
        const std::string operation = request_.param("operation");
        // "update" is in both sets, so it checks the stored pair and the new one. "delete" checks
        // only the stored pair, "new" only the new one, and any other operation runs with no grant
        // check.
        const bool touches_stored = operation == "update" || operation == "delete";
        const bool names_pair = operation == "new" || operation == "update";
        if (touches_stored && !qcf_granted(request_.param("qcfid")))
            return ApiReply::agent_not_granted();
        if (names_pair && !(granted(request_.param("agent_id_1")) &&
                            granted(request_.param("agent_id_2"))))
            return ApiReply::agent_not_granted();
    }
    return runtime::ptree_to_json(execute(form_request("qcf")));
}

}  // namespace console
