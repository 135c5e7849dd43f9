#pragma once
// The console's copy of the agents' tasks as it flows in and out: the
// agents' pushes ("/api/tasks") stored in the repository, and the browser's
// poll ("/api/get-task-updates"), which answers only the tasks that are new
// or changed since this browser session was last shown them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "console/api_caller.h"
#include "console/repo.h"

namespace https { class HttpMessage; }
namespace runtime { class Config; }

namespace console {

class UserSession;

class TaskUpdates {
public:
    // Ceiling of an inflated push, and its default.
    static constexpr const char* max_push_key = "general.max_push_size";
    static constexpr uint64_t default_max_push_size = 64ull << 20;

    TaskUpdates(runtime::Config& config, Repo& repo, UserSession& users, const https::HttpMessage& request,
                const ApiCaller& caller);

    // Stores the push's task records and trims the store to
    // "general.autopurge" tasks. A push whose "agent_id" is not the caller's
    // own agent id is refused and stores nothing. Throws when "gztasks" is
    // not one gzip member of JSON within the ceiling: such a push gets no
    // answer.
    std::string store_push();
    // The newest tasks ("limit" of them) less those this session has been
    // shown finished or unchanged; a "user" only those of granted agents.
    // With a limit and nothing to answer, waits for the next stored push,
    // at most hold_limit.
    std::string poll();
    static constexpr std::chrono::milliseconds hold_limit{1000};

    // The JSON text of a successful "get-task-updates" reply tree that holds
    // these elements, as ptree_to_json writes it.
    static std::string answer_text(const std::vector<Repo::TaskElement>& elements);

private:
    void trace(const std::string& line) const;
    // One look at the store: the tasks to send, noted as sent; false with
    // the failure's answer when the repository fails.
    bool updates(std::vector<Repo::TaskElement>& sent, std::string& failure);
    void drop_ungranted(std::vector<Repo::TaskElement>& elements);

    runtime::Config& config_;
    Repo& repo_;
    UserSession& users_;
    const https::HttpMessage& request_;
    const ApiCaller& caller_;
};

}  // namespace console
