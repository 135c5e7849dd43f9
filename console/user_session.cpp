/*
 * Keeps the console's logged-in browser sessions in memory, keyed by the session id the repository
 * returns, together with a two-way map between agent ids and their tokens. login and check call
 * the repository first and take the mutex only afterwards. check re-finds its token after refresh,
 * because the session may have ended in the meantime. The mutex guards the sessions and both token
 * maps. Each session also records which tasks the page has been sent: note_task_* calls are
 * ignored once clear_tasks has started a newer round, and forget_deleted removes records of
 * deleted rows by following the task store's deletion cursor.
 */
#include "console/user_session.h"

#include <algorithm>
#include <string>

#include "console/repo.h"
#include "console/task_store.h"
#include "console/session_token.h"
#include "runtime/config.h"
#include "runtime/messages.h"

namespace console {

namespace {

// An agent id as the repository writes it: decimal digits, no leading zero.
bool plain_id(const std::string& text)
{
    // Example: "42" passes, while "", "042" and "4a" fail, so agent_token never creates a token
    // for them.
    return !text.empty() && text[0] != '0' && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

UserSession::UserSession(runtime::Config* config_, Clock clock_)
    : config(config_),
      repo(config_->registry.get<Repo>("Repo")),
      clock(std::move(clock_))
{
}

std::time_t UserSession::system_clock()
{
    return std::time(nullptr);
}

UserSession::ptree UserSession::login(const std::string& login, const std::string& password)
{
    ptree request;
    request.put("action", "login");
    request.put("par.login", login);
    request.put("par.password", password);
    // The repository is asked without the lock: verifying a password is slow.
    ptree reply = repo->execute(request);
    // A missing "success" field counts as a failure, and the repository's reply is returned as it
    // stands.
    if (reply.get<std::string>("success", "false") != "true")
        return reply;

    // With the default of 0, any session whose last access is in an earlier second is dropped,
    // e.g. last 100 and now 101 gives 1 > 0.
    const double timeout = config->settings.get<double>("general.session_timeout", 0);
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    for (auto it = sessions.begin(); it != sessions.end();) {
        // One session per login name; idle ones go while we are here.
        const bool same_login = it->second.login == login;
        // A session idle exactly timeout seconds survives here (>), while check drops it (>=).
        const bool idle = static_cast<double>(now - it->second.last_access) > timeout;
        if (same_login || idle)
            it = sessions.erase(it);
        else
            ++it;
    }
    SessionInfo info;
    info.userid = reply.get<std::string>("result.userid", "");
    info.login = login;
    info.role = reply.get<std::string>("result.role", "");
    info.last_access = now;
    // emplace keeps any entry that already has this key and does not overwrite it.
    sessions.emplace(reply.get<std::string>("result.sessionid", ""), std::move(info));
    return reply;
}

UserSession::ptree UserSession::check(const std::string& token, double timeout_seconds)
{
    // Starts as a failure, so every early return below yields success "false" and "null" fields.
    ptree reply;
    reply.put("success", "false");
    reply.put("response", runtime::msg::operation_not_done);
    reply.put("result.userid", "null");
    reply.put("result.login", "null");
    reply.put("result.role", "null");

    SessionInfo found;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Agent tokens are looked up before the idle sweep: they never time out and cost no
        // repository call.
        const auto agent = token_agents.find(token);
        if (agent != token_agents.end()) {
            reply.put("result.userid", "agent");
            reply.put("result.login", "agent");
            reply.put("result.role", "agent");
            reply.put("result.agent_id", agent->second);
            reply.put("success", "true");
            reply.put("response", runtime::msg::operation_done);
            return reply;
        }
        const std::time_t now = clock();
        for (auto it = sessions.begin(); it != sessions.end();) {
            // With >=, a timeout of 0 drops every session, including one touched this very second.
            if (static_cast<double>(now - it->second.last_access) >= timeout_seconds)
                it = sessions.erase(it);
            else
                ++it;
        }
        auto session = sessions.find(token);
        if (session == sessions.end())
            return reply;
        // Only the userid is copied out; the session counts as accessed even if the refresh below
        // fails.
        session->second.last_access = now;
        found.userid = session->second.userid;
    }

    // The repository is asked without the lock.
    bool gone = false;
    // refresh runs without the lock, so the token is looked up again afterwards, since logout,
    // login or another check may have removed it meanwhile.
    const bool current = refresh(found, gone);
    std::lock_guard<std::mutex> lock(mutex);
    auto session = sessions.find(token);
    if (session == sessions.end())
        return reply;   // logged out meanwhile
    if (!current) {
        // Only a user the repository reports as absent ends the session; a repository error fails
        // this check but keeps the session.
        if (gone)
            sessions.erase(session);
        return reply;
    }
    session->second.login = found.login;
    session->second.role = found.role;
    reply.put("result.userid", session->second.userid);
    reply.put("result.login", found.login);
    reply.put("result.role", found.role);
    reply.put("success", "true");
    reply.put("response", runtime::msg::operation_done);
    return reply;
}

bool UserSession::refresh(SessionInfo& info, bool& gone)
{
    std::optional<Repo::Account> account;
    try {
        // An exception leaves gone false, so check keeps the session; an empty optional sets gone.
        account = repo->account(info.userid);
    } catch (const std::exception&) {
        return false;  // an error of the repository ends no session
    }
    if (!account) {
        gone = true;
        return false;
    }
    info.login = std::move(account->login);
    info.role = std::move(account->role);
    return true;
}

bool UserSession::holds(const std::string& token, double timeout_seconds) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (token_agents.count(token) != 0)
        return true;
    const auto session = sessions.find(token);
    // Unlike check, this neither sweeps idle sessions nor updates last_access; < is the complement
    // of check's >= test.
    return session != sessions.end() &&
           static_cast<double>(clock() - session->second.last_access) < timeout_seconds;
}

bool UserSession::is_agent(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return token_agents.count(token) != 0;
}

std::string UserSession::agent_token(const std::string& agent_id)
{
    if (!plain_id(agent_id))
        return "";
    std::lock_guard<std::mutex> lock(mutex);
    // The same agent id always gets back its first token; both maps are written only here and
    // always together.
    auto known = agent_tokens.find(agent_id);
    if (known != agent_tokens.end())
        return known->second;
    const std::string token = SessionToken::make();
    agent_tokens.emplace(agent_id, token);
    token_agents.emplace(token, agent_id);
    return token;
}

std::string UserSession::powerless_token()
{
    // The token is recorded in neither agent map, so holds, is_agent and check find no agent for
    // it.
    return SessionToken::make();
}

UserSession::ptree UserSession::logout(const std::string& token)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Erasing an unknown token does nothing, and agent tokens are untouched.
        sessions.erase(token);
    }
    ptree reply;
    reply.put("success", "true");
    reply.put("response", runtime::msg::operation_done);
    return reply;
}

void UserSession::end_other_sessions(const std::string& userid, const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.userid == userid && it->first != token)
            it = sessions.erase(it);
        else
            ++it;
    }
}

void UserSession::note_task_modified(const std::string& token, const std::string& task_id,
                                     const std::string& stamp, std::optional<uint64_t> round)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    // Example: a poll sent at round 3 is ignored once clear_tasks has moved the session to round
    // 4; a note with no round always records.
    if (found != sessions.end() && (!round || *round == found->second.task_round))
        found->second.shown_tasks[task_id] = stamp;
}

void UserSession::note_task_finished(const std::string& token, const std::string& task_id,
                                     std::optional<uint64_t> round)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end() || (round && *round != found->second.task_round))
        return;
    SessionInfo& info = found->second;
    // If the id was already finished, emplace returns false and the first place is kept: A then B
    // then A again still gives [A, B].
    if (info.finished_places.emplace(task_id, info.next_finished_place).second)
        info.finished_order.emplace(info.next_finished_place++, task_id);
    // A finished task is left out by its id from now on: its stamp is no
    // longer asked for.
    info.shown_tasks.erase(task_id);
}

void UserSession::clear_tasks(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return;
    found->second.shown_tasks.clear();
    found->second.finished_order.clear();
    found->second.finished_places.clear();
    // next_finished_place is not reset; places keep growing while the order map starts empty.
    ++found->second.task_round;
}

uint64_t UserSession::task_round(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    // 0 is also the round of a freshly created session.
    return found == sessions.end() ? 0 : found->second.task_round;
}

std::vector<std::string> UserSession::finished_tasks(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return {};
    std::vector<std::string> ids;
    ids.reserve(found->second.finished_order.size());
    // finished_order is keyed by place, so ids come out in the order they were first reported.
    for (const auto& place : found->second.finished_order)
        ids.push_back(place.second);
    return ids;
}

bool UserSession::shown_finished(const std::string& token, long long task_id) const
{
    // The text is compared in decimal form, so a record stored as "007" never matches 7.
    const std::string id = std::to_string(task_id);
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    return found != sessions.end() && found->second.finished_places.count(id) != 0;
}

namespace {

// Removes task id from a session's records.
void forget_task(SessionInfo& info, const std::string& id)
{
    info.shown_tasks.erase(id);
    const auto place = info.finished_places.find(id);
    if (place == info.finished_places.end())
        return;
    // The place is used to remove the id from the order first, and the places entry is erased
    // after it.
    info.finished_order.erase(place->second);
    info.finished_places.erase(place);
}

// The task id of a record as the store numbers rows; false for text that
// names no row.
bool row_id(const std::string& text, long long& id)
{
    try {
        std::size_t used = 0;
        // Trailing text makes used fall short ("12x" fails); empty or out-of-range text throws and
        // returns false.
        id = std::stoll(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void UserSession::forget_deleted(const std::string& token, TaskStore& store)
{
    uint64_t cursor = 0;
    bool remembers = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sessions.find(token);
        if (found == sessions.end())
            return;
        cursor = found->second.deleted_cursor;
        // With nothing remembered, there is no reason to fetch the full id listing.
        remembers = !found->second.finished_places.empty() || !found->second.shown_tasks.empty();
    }
    // The store is asked without the lock.
    const TaskStore::Deleted deleted = store.deleted_since(cursor);
    std::optional<TaskStore::StoredIds> stored;
    // An incomplete deletion list means the store cannot list everything deleted since cursor, so
    // the session's records are checked against every stored id instead.
    if (!deleted.complete && remembers)
        stored = store.stored_ids();

    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return;
    SessionInfo& info = found->second;
    if (stored) {
        // Which rows went is not known: every record of a row that is not
        // stored goes, but for rows numbered after the look (stored since).
        std::vector<std::string> gone;
        const auto missing = [&](const std::string& text) {
            long long id = 0;
            // ids must be sorted for binary_search. Example: highest 50 and ids {3,7}: "7" stays,
            // "5" goes, "60" stays (newer than the listing), "x" goes.
            return !row_id(text, id) ||
                   (id <= stored->highest && !std::binary_search(stored->ids.begin(), stored->ids.end(), id));
        };
        // Ids are collected first, because forget_task erases from the maps being walked.
        for (const auto& place : info.finished_places)
            if (missing(place.first))
                gone.push_back(place.first);
        for (const auto& task : info.shown_tasks)
            if (missing(task.first))
                gone.push_back(task.first);
        for (const std::string& id : gone)
            forget_task(info, id);
    } else {
        for (const long long id : deleted.ids)
            forget_task(info, std::to_string(id));
    }
    // max keeps the cursor from moving back if another call has already advanced it past
    // deleted.next.
    info.deleted_cursor = std::max(info.deleted_cursor, deleted.next);
}

std::optional<std::string> UserSession::shown_modified(const std::string& token,
                                                       const std::string& task_id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return std::nullopt;
    // A finished task has lost its shown_tasks entry, so the result is nullopt, the same as for a
    // task never sent.
    auto task = found->second.shown_tasks.find(task_id);
    if (task == found->second.shown_tasks.end())
        return std::nullopt;
    return task->second;
}

}  // namespace console
