#include "console/task_updates.h"

#include <exception>
#include <iterator>
#include <map>
#include <stdexcept>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "console/api_reply.h"
#include "console/api_routes.h"
#include "console/repo.h"
#include "console/user_session.h"
#include "https/http_message.h"
#include "runtime/json.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"

namespace console {

namespace {

using ptree = boost::property_tree::ptree;

constexpr int trace_level = 5;

}  // namespace

TaskUpdates::TaskUpdates(Config& config, Repo& repo, UserSession& users, const HttpMessage& request,
                         const ApiCaller& caller)
    : config_(config), repo_(repo), users_(users), request_(request), caller_(caller)
{
}

void TaskUpdates::trace(const std::string& line) const
{
    if (config_.logger.level() >= trace_level)
        config_.logger.trace(line);
}

std::string TaskUpdates::store_push()
{
    const std::string agent_id = request_.param("agent_id");
    if (caller_.agent_id.empty() || agent_id != caller_.agent_id)
        return ApiReply::other_agent();
    const uint64_t ceiling = config_.number<uint64_t>(max_push_key, default_max_push_size);
    const std::string text = gunzip_string_limited(request_.param("gztasks"), ceiling);
    trace("Got Tasks: " + Logger::escaped(ApiReply::masked(text)));

    ptree records;
    if (!read_json_text(text, &records))
        throw std::runtime_error("task push is not readable JSON");

    ptree store;
    store.put("action", "tasks");
    store.put("par.agent_id", agent_id);
    store.put_child("par.tasks", records);
    const std::string reply = ptree_to_json(repo_.execute(store));

    try {
        ptree purge;
        purge.put("action", "autopurge");
        purge.put("par.count", config_.get("general.autopurge"));
        repo_.execute(purge);
    } catch (const std::exception& e) {
        config_.logger.error(std::string("autopurge: ") + e.what());
    }
    return reply;
}

// A "user" sees the tasks of the agents granted to it only, as it may run
// commands on those only; other tasks' output is not its to read.
void TaskUpdates::drop_ungranted(ptree& data)
{
    if (caller_.role != "user")
        return;
    ApiRoutes routes(repo_, request_, caller_);
    std::map<std::string, bool> granted;
    for (auto element = data.begin(); element != data.end();) {
        const std::string agent_id = element->second.get<std::string>("agent_id", "");
        auto known = granted.find(agent_id);
        if (known == granted.end())
            known = granted.emplace(agent_id, routes.granted(agent_id)).first;
        element = known->second ? std::next(element) : data.erase(element);
    }
}

std::string TaskUpdates::poll()
{
    const std::string& token = caller_.session_id;
    std::string displayed = "0";
    for (const std::string& id : users_.finished_tasks(token))
        displayed += "," + id;
    trace("fdt " + displayed);

    ptree query;
    query.put("action", "get-task-updates");
    query.put("par.sessionid", token);
    query.put("par.limit", request_.param("limit"));
    query.put("par.displayed-tasks", displayed);
    ptree answer = repo_.execute(query);

    auto data = answer.get_child_optional("data");
    if (data && !data->empty()) {
        drop_ungranted(*data);
        for (auto element = data->begin(); element != data->end();) {
            const ptree& task = element->second;
            const std::string id = task.get<std::string>("id", "");
            const std::string modified = task.get<std::string>("modified", "");
            if (task.get<std::string>("finished", "null") != "null") {
                // Sent once: from the next poll on its id is left out.
                users_.note_task_finished(token, id);
                ++element;
                continue;
            }
            const auto shown = users_.shown_modified(token, id);
            if (shown && *shown == modified) {
                trace("CLEAR " + id + " " + modified + " " + *shown);
                element = data->erase(element);
                continue;
            }
            users_.note_task_modified(token, id, modified);
            ++element;
        }
    }
    return ptree_to_json(answer);
}

}  // namespace console
