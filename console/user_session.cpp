#include "console/user_session.h"

#include "console/repo.h"
#include "console/session_token.h"
#include "runtime/config.h"

namespace console {

namespace {

const char* const done_text = "operation has been executed successfully";
const char* const not_done_text = "operation has not been executed successfully";

}  // namespace

UserSession::UserSession(Config* config_, Clock clock_)
    : config(config_),
      repo(config_->registry.get<Repo>("Repo")),
      clock(std::move(clock_)),
      server_session_id(SessionToken::make())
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
    if (reply.get<std::string>("success", "false") != "true")
        return reply;

    const double timeout = config->settings.get<double>("general.session_timeout", 0);
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    for (auto it = sessions.begin(); it != sessions.end();) {
        // One session per login name; idle ones go while we are here.
        const bool same_login = it->second.login == login;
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
    sessions.emplace(reply.get<std::string>("result.sessionid", ""), std::move(info));
    return reply;
}

UserSession::ptree UserSession::check(const std::string& token, double timeout_seconds)
{
    ptree reply;
    reply.put("success", "false");
    reply.put("response", not_done_text);
    reply.put("result.userid", "null");
    reply.put("result.login", "null");
    reply.put("result.role", "null");

    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (static_cast<double>(now - it->second.last_access) >= timeout_seconds)
            it = sessions.erase(it);
        else
            ++it;
    }
    auto found = sessions.find(token);
    if (found != sessions.end()) {
        reply.put("result.userid", found->second.userid);
        reply.put("result.login", found->second.login);
        reply.put("result.role", found->second.role);
        reply.put("success", "true");
        reply.put("response", done_text);
        found->second.last_access = now;
    }
    if (token == server_session_id) {
        reply.put("result.userid", "agent");
        reply.put("result.login", "agent");
        reply.put("result.role", "agent");
        reply.put("success", "true");
        reply.put("response", done_text);
    }
    return reply;
}

UserSession::ptree UserSession::logout(const std::string& token)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(token);
    }
    ptree reply;
    reply.put("success", "true");
    reply.put("response", done_text);
    return reply;
}

void UserSession::note_task_modified(const std::string& token, const std::string& task_id,
                                     const std::string& stamp)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found != sessions.end())
        found->second.shown_tasks[task_id] = stamp;
}

void UserSession::note_task_finished(const std::string& token, const std::string& task_id)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return;
    auto& finished = found->second.finished_tasks;
    for (const auto& id : finished) {
        if (id == task_id)
            return;
    }
    finished.push_back(task_id);
}

void UserSession::clear_tasks(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return;
    found->second.shown_tasks.clear();
    found->second.finished_tasks.clear();
}

std::vector<std::string> UserSession::finished_tasks(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return {};
    return found->second.finished_tasks;
}

std::optional<std::string> UserSession::shown_modified(const std::string& token,
                                                       const std::string& task_id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sessions.find(token);
    if (found == sessions.end())
        return std::nullopt;
    auto task = found->second.shown_tasks.find(task_id);
    if (task == found->second.shown_tasks.end())
        return std::nullopt;
    return task->second;
}

}  // namespace console
