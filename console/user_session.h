#pragma once
// The console's logged-in browser sessions: login through the repository,
// the per-request check with idle time-out, logout, and per session the task
// states the browser has already been sent (so that the task poll answers
// only what is new or changed). It also owns the agents' tokens: one per
// registered agent, handed only to that agent, which presents it when it
// pushes task state and is admitted with the role "agent" for that agent's id
// alone. Nothing here is stored: a restart ends every session and makes new
// agent tokens.
//
// A browser session carries its user's role as the repository holds it now:
// every check reads the user again, so a demotion takes effect with the next
// request and a deleted user's sessions end.

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace runtime { class Config; }

namespace console {

class Repo;
class TaskStore;

// One logged-in browser session.
struct SessionInfo {
    std::string userid;
    std::string login;
    std::string role;
    std::time_t last_access = 0;
    // Unfinished task id -> the "modified" stamp it was last sent with.
    std::map<std::string, std::string> shown_tasks;
    // Task ids sent as finished: by the order first reported, and each with
    // its place in that order. Both follow what is still stored (ids of
    // deleted rows are dropped), and a look-up costs the same however many
    // tasks the session has been shown (a task history shows them all).
    std::map<uint64_t, std::string> finished_order;
    std::unordered_map<std::string, uint64_t> finished_places;
    uint64_t next_finished_place = 0;
    // How far the task store's deletions have been taken off these records.
    uint64_t deleted_cursor = 0;
    // Counts the page loads (clear_tasks) of this session, so that a poll
    // of the page before a reload, still held or on its way, does not mark
    // tasks as shown to the page after it.
    uint64_t task_round = 0;
};

class UserSession {
public:
    using ptree = boost::property_tree::ptree;
    // Current time in whole seconds; replaceable so that tests control time.
    using Clock = std::function<std::time_t()>;

    // Takes "Repo" from the config's registry (std::out_of_range when
    // absent).
    explicit UserSession(runtime::Config* config, Clock clock = system_clock);

    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    // The repository's login reply unchanged; on success the session
    // "result.sessionid" is added and older sessions of the same login end.
    ptree login(const std::string& login, const std::string& password);
    // "success", "response", "result.userid", "result.login", "result.role",
    // and for an agent's token "result.agent_id". Ends every session idle for
    // timeout_seconds or more first, and the session of a user that no longer
    // exists.
    ptree check(const std::string& token, double timeout_seconds);
    // True for the token of a live session or of an agent; changes nothing
    // and asks the repository nothing.
    bool holds(const std::string& token, double timeout_seconds) const;
    // True for the token of an agent.
    bool is_agent(const std::string& token) const;

    // The token of the agent agent_id, made on first use and fixed for the
    // process's life; "" for an id that is not decimal digits without a
    // leading zero.
    std::string agent_token(const std::string& agent_id);
    // A token that opens nothing, for a host that is not a stored agent.
    static std::string powerless_token();
    // Always "success" true.
    ptree logout(const std::string& token);
    // Ends every session of the user userid but the one of token.
    void end_other_sessions(const std::string& userid, const std::string& token);

    // Task records; each does nothing for a token without a session. A
    // note given a round does nothing once clear_tasks has begun another.
    void note_task_modified(const std::string& token, const std::string& task_id,
                            const std::string& stamp, std::optional<uint64_t> round = std::nullopt);
    void note_task_finished(const std::string& token, const std::string& task_id,
                            std::optional<uint64_t> round = std::nullopt);
    void clear_tasks(const std::string& token);
    // The session's current round of task records (0 without a session).
    uint64_t task_round(const std::string& token) const;
    // The ids sent as finished, in the order first reported.
    std::vector<std::string> finished_tasks(const std::string& token) const;
    // True when the session has been sent task task_id as finished.
    bool shown_finished(const std::string& token, long long task_id) const;
    // Drops the task records of the session that name rows the store has
    // deleted since the session last asked: what a session remembers stays
    // within what is stored. Costs what was deleted since, not what the
    // session has seen (unless the store lost count of its deletions).
    void forget_deleted(const std::string& token, TaskStore& store);
    std::optional<std::string> shown_modified(const std::string& token,
                                              const std::string& task_id) const;

    static std::time_t system_clock();

private:
    runtime::Config* config;
    Repo* repo;
    Clock clock;

    // The user's current login and role into info; false when the user is
    // gone (or cannot be read), with gone set only for the former.
    bool refresh(SessionInfo& info, bool& gone);

    std::map<std::string, SessionInfo> sessions;
    // Agent id -> its token, and back.
    std::map<std::string, std::string> agent_tokens;
    std::map<std::string, std::string> token_agents;
    mutable std::mutex mutex;
};

}  // namespace console
