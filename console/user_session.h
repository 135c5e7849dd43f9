#pragma once
// The console's logged-in browser sessions: login through the repository,
// the per-request check with idle time-out, logout, and per session the task
// states the browser has already been sent (so that the task poll answers
// only what is new or changed). It also owns the console's start-up token,
// which agents present when they push task state and which is admitted with
// the role "agent". Nothing here is stored: a restart ends every session.

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

class Config;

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
    // absent) and draws the start-up token.
    explicit UserSession(Config* config, Clock clock = system_clock);

    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    // The repository's login reply unchanged; on success the session
    // "result.sessionid" is added and older sessions of the same login end.
    ptree login(const std::string& login, const std::string& password);
    // "success", "response", "result.userid", "result.login", "result.role".
    // Ends every session idle for timeout_seconds or more first.
    ptree check(const std::string& token, double timeout_seconds);
    // Always "success" true.
    ptree logout(const std::string& token);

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
    Config* config;
    Repo* repo;
    Clock clock;

public:
    // The console's start-up token (decimal digits, fixed for the process's
    // life); the router hands it to agents for their pushes.
    const std::string server_session_id;

private:
    std::map<std::string, SessionInfo> sessions;
    mutable std::mutex mutex;
};

}  // namespace console
