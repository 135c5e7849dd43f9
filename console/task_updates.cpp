#include "console/task_updates.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "console/api_reply.h"
#include "console/api_routes.h"
#include "console/messages.h"
#include "console/repo.h"
#include "console/repo_rows.h"
#include "console/task_record_text.h"
#include "console/user_session.h"
#include "https/http_message.h"
#include "runtime/json.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/log_line.h"
#include "runtime/messages.h"

namespace console {

namespace {

using ptree = boost::property_tree::ptree;

constexpr int trace_level = 5;

}  // namespace

TaskUpdates::TaskUpdates(runtime::Config& config, Repo& repo, UserSession& users, const https::HttpMessage& request,
                         const ApiCaller& caller)
    : config_(config), repo_(repo), users_(users), request_(request), caller_(caller)
{
}

void TaskUpdates::trace(const std::string& line) const
{
    if (config_.logger.level() >= trace_level)
        config_.logger.trace(line);
}

std::string TaskUpdates::store_push(const HoldRoom& hold_room)
{
    const std::string agent_id = request_.param("agent_id");
    if (caller_.agent_id.empty() || agent_id != caller_.agent_id)
        return ApiReply::other_agent();
    const uint64_t ceiling = config_.number<uint64_t>(max_push_key, default_max_push_size);
    // The inflated text is many times its body: it is held in the budget
    // of bodies as it grows, so that pushes at once cannot take more memory
    // than the budget allows.
    // An honest push asks once for all it will hold (the text and its
    // records, by the size its gzip trailer states) and holds nothing while
    // it waits: pushes at once then take turns, rather than each holding
    // part of the room and all waiting for the rest.
    const std::string& body = request_.param("gztasks");
    https::BodyBudget::Grant held;
    const uint64_t stated = std::min<uint64_t>(ceiling, runtime::gzip_stated_size(body));
    if (!hold_room(held, 2 * stated))
        return no_room(agent_id);
    const std::optional<std::string> text =
        runtime::gunzip_string_held(body, ceiling, [&](std::size_t bytes) { return hold_room(held, bytes); });
    if (!text)
        return no_room(agent_id);
    trace(msg::tasks_received + runtime::LogLine::escaped(ApiReply::masked(*text)));

    // Each record is written as the store keeps it in one pass over the
    // push: a long task's push is not read into a tree and written again.
    // The records written alone take about as much as the text again.
    if (!hold_room(held, text->capacity() + text->size()))
        return no_room(agent_id);
    const std::optional<std::vector<TaskRecordText::Stored>> records = TaskRecordText::pushed(*text);
    if (!records)
        throw std::runtime_error(msg::task_push_unreadable);
    const std::string reply = runtime::ptree_to_json(repo_.store_tasks(agent_id, *records));

    try {
        ptree purge;
        purge.put("action", "autopurge");
        purge.put("par.count", config_.get("general.autopurge"));
        repo_.execute(purge);
    } catch (const std::exception& e) {
        config_.logger.error(runtime::msg::autopurge_failed + std::string(e.what()));
    }
    return reply;
}

std::string TaskUpdates::no_room(const std::string& agent_id) const
{
    config_.logger.warning(msg::push_without_room + runtime::LogLine::escaped(agent_id));
    return ApiReply::busy();
}

// A "user" sees the tasks of the agents granted to it only, as it may run
// commands on those only; other tasks' output is not its to read.
void TaskUpdates::drop_ungranted(std::vector<Repo::TaskElement>& elements)
{
    if (caller_.role != "user")
        return;
    ApiRoutes routes(repo_, request_, caller_);
    std::map<std::string, bool> granted;
    const auto refused = [&](const Repo::TaskElement& element) {
        auto known = granted.find(element.agent_id);
        if (known == granted.end())
            known = granted.emplace(element.agent_id, routes.granted(element.agent_id)).first;
        return !known->second;
    };
    elements.erase(std::remove_if(elements.begin(), elements.end(), refused), elements.end());
}

// The answer as the repository's reply tree would be written, each task's
// element written once per change of its row.
std::string TaskUpdates::answer_text(const std::vector<Repo::TaskElement>& elements)
{
    if (elements.empty()) {
        // Most polls answer nothing new: that text is written once.
        static const std::string empty = [] {
            ptree answer;
            answer.put("success", "true");
            answer.put("response", runtime::msg::operation_done);
            answer.add_child("data", ptree());
            return runtime::ptree_to_json(answer);
        }();
        return empty;
    }
    std::size_t size = 128;
    for (const Repo::TaskElement& element : elements)
        size += element.text->size() + 1;
    std::string text;
    text.reserve(size);
    text += "{\"success\":true,\"response\":\"";
    text += runtime::msg::operation_done;
    text += "\",\"data\":[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            text += ',';
        text += *elements[i].text;
    }
    text += "]}\n";
    return text;
}

std::string TaskUpdates::poll()
{
    // The dashboard's poll (the one with a limit) that finds nothing new is
    // held until a push is stored, for at most three quarters of an agent's
    // push period: the browser then sees a push when it lands instead of at
    // its next poll. The task history (no limit) is answered at once.
    const bool may_hold = !request_.param("limit").empty();
    const auto until = StoreSignal::Clock::now() + hold_limit;
    // A page reloaded while this poll was held starts a new round; this
    // poll's page is gone, and what it found must stay unseen for the new one.
    const uint64_t round = users_.task_round(caller_.session_id);
    std::vector<Repo::TaskElement> sent;
    std::string failure;
    // True when the poll is answered: something to send, a failure, or a
    // page gone.
    const auto look = [&] {
        sent.clear();
        if (users_.task_round(caller_.session_id) != round)
            return true;
        return !updates(round, sent, failure) || !sent.empty();
    };
    if (may_hold)
        repo_.tasks().held(look, until);
    else
        look();
    return failure.empty() ? answer_text(sent) : failure;
}

bool TaskUpdates::updates(uint64_t round, std::vector<Repo::TaskElement>& sent, std::string& failure)
{
    const std::string& token = caller_.session_id;
    if (config_.logger.level() >= trace_level) {
        std::string displayed = "0";
        for (const std::string& id : users_.finished_tasks(token)) {
            displayed += ',';
            displayed += id;
        }
        trace(msg::finished_tasks_traced + displayed);
    }
    users_.forget_deleted(token, repo_.tasks());

    // The newest tasks, less those this session was shown finished: each of
    // the few read is looked up in the session's records, which are never
    // copied, so a poll costs the same however many tasks the session has
    // been shown.
    std::vector<Repo::TaskElement> elements;
    try {
        ptree query;
        query.put("par.limit", request_.param("limit"));
        const long long limit = repo_rows::whole(query, "limit", -1);  // empty: no limit
        elements = repo_.tasks().elements(limit, [&](long long id) { return users_.shown_finished(token, id); });
    } catch (const std::exception& e) {
        // Answered as the repository answers a failed action.
        ptree failed;
        failed.put("success", "false");
        failed.put("response", e.what());
        failure = runtime::ptree_to_json(failed);
        return false;
    }

    drop_ungranted(elements);
    sent.reserve(elements.size());
    for (Repo::TaskElement& element : elements) {
        if (element.finished != "null") {
            // Sent once: from the next poll on its id is left out.
            users_.note_task_finished(token, element.id, round);
            sent.push_back(std::move(element));
            continue;
        }
        const auto shown = users_.shown_modified(token, element.id);
        if (shown && *shown == element.modified) {
            trace(msg::unchanged_task_traced + element.id + " " + element.modified + " " + *shown);
            continue;
        }
        users_.note_task_modified(token, element.id, element.modified, round);
        sent.push_back(std::move(element));
    }
    return true;
}

}  // namespace console
