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
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace runtime { class Config; }

namespace console {

class Repo;

// One logged-in browser session.
struct SessionInfo {
    std::string userid;
    std::string login;
    std::string role;
    std::time_t last_access = 0;
    // Unfinished task id -> the "modified" stamp it was last sent with.
    std::map<std::string, std::string> shown_tasks;
    // Task ids sent as finished, in first-reported order, without repeats.
    std::vector<std::string> finished_tasks;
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

    // Task records; each does nothing for a token without a session.
    void note_task_modified(const std::string& token, const std::string& task_id,
                            const std::string& stamp);
    void note_task_finished(const std::string& token, const std::string& task_id);
    void clear_tasks(const std::string& token);
    std::vector<std::string> finished_tasks(const std::string& token) const;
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
