#pragma once
// The console's copy of the agents' tasks as it flows in and out: the
// agents' pushes ("/api/tasks") stored in the repository, and the browser's
// poll ("/api/get-task-updates"), which answers only the tasks that are new
// or changed since this browser session was last shown them.

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "console/api_caller.h"

class Config;
class HttpMessage;

namespace console {

class Repo;
class UserSession;

class TaskUpdates {
public:
    // Ceiling of an inflated push, and its default.
    static constexpr const char* max_push_key = "general.max_push_size";
    static constexpr uint64_t default_max_push_size = 64ull << 20;

    TaskUpdates(Config& config, Repo& repo, UserSession& users, const HttpMessage& request,
                const ApiCaller& caller);

    // Stores the push's task records and trims the store to
    // "general.autopurge" tasks. A push whose "agent_id" is not the caller's
    // own agent id is refused and stores nothing. Throws when "gztasks" is
    // not one gzip member of JSON within the ceiling: such a push gets no
    // answer.
    std::string store_push();
    // The newest tasks ("limit" of them) less those this session has been
    // shown finished or unchanged; a "user" only those of granted agents.
    std::string poll();

private:
    void trace(const std::string& line) const;
    void drop_ungranted(boost::property_tree::ptree& data);

    Config& config_;
    Repo& repo_;
    UserSession& users_;
    const HttpMessage& request_;
    const ApiCaller& caller_;
};

}  // namespace console
