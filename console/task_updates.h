#pragma once
// The console's copy of the agents' tasks as it flows in and out: the
// agents' pushes ("/api/tasks") stored in the repository, and the browser's
// poll ("/api/get-task-updates"), which answers only the tasks that are new
// or changed since this browser session was last shown them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "console/api_caller.h"
#include "console/repo.h"
#include "https/body_budget.h"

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

    // Room for bytes in all of what a push keeps in memory, held by grant.
    using HoldRoom = std::function<bool(https::BodyBudget::Grant& grant, uint64_t bytes)>;

    // Stores the push's task records and trims the store to
    // "general.autopurge" tasks. A push whose "agent_id" is not the caller's
    // own agent id is refused and stores nothing. Throws when "gztasks" is
    // not one gzip member of JSON within the ceiling: such a push gets no
    // answer. The inflated text and the records written from it are held
    // with hold_room while the push is stored; a push that finds no room
    // for them stores nothing and is answered that the console is busy.
    std::string store_push(const HoldRoom& hold_room);
    // The newest tasks ("limit" of them) less those this session has been
    // shown finished or unchanged; a "user" only those of granted agents.
    // With a limit and nothing to answer, waits for the next stored push,
    // at most hold_limit: long enough that a poll held past one push of an
    // agent (about a second apart) and the page's 500 ms pause still meet
    // the next, short enough that an idle page asks about every 1.25 s.
    std::string poll();
    static constexpr std::chrono::milliseconds hold_limit{750};

    // The JSON text of a successful "get-task-updates" reply tree that holds
    // these elements, as ptree_to_json writes it.
    static std::string answer_text(const std::vector<Repo::TaskElement>& elements);

private:
    void trace(const std::string& line) const;
    // The busy answer to a push of agent_id that found no room, logged.
    std::string no_room(const std::string& agent_id) const;
    // One look at the store: the tasks to send, noted as sent; false with
    // the failure's answer when the repository fails.
    // Tasks are noted only while the session is in the given round.
    bool updates(uint64_t round, std::vector<Repo::TaskElement>& sent, std::string& failure);
    void drop_ungranted(std::vector<Repo::TaskElement>& elements);

    runtime::Config& config_;
    Repo& repo_;
    UserSession& users_;
    const https::HttpMessage& request_;
    const ApiCaller& caller_;
};

}  // namespace console
