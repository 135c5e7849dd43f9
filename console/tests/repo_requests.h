#pragma once
// Request trees for console::Repo, as its tests and benchmark send them.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace repotest {

using boost::property_tree::ptree;

// A request tree from (key, value) pairs; keys are paths ("par.login").
inline ptree req(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    ptree tree;
    for (const auto& p : pairs)
        tree.put(p.first, p.second);
    return tree;
}

// A TaskRecord subtree as an agent pushes it.
inline ptree record(const std::string& id, const std::string& started, const std::string& finished,
                    const std::string& progress)
{
    ptree r;
    r.put("id", id);
    r.put("cmd", "sync");
    r.put("host", "h");
    r.put("username", "u");
    r.put("qcf", "q");
    r.put("started", started);
    r.put("finished", finished);
    r.put("errorcode", "0");
    r.put("errors", "");
    r.put("progress", progress);
    return r;
}

// A "tasks" push of (agent task id, record) pairs.
inline ptree push(const std::string& agent_id, std::vector<std::pair<std::string, ptree>> records)
{
    ptree request = req({{"action", "tasks"}, {"par.agent_id", agent_id}});
    ptree tasks;
    for (auto& r : records)
        tasks.push_back(ptree::value_type(r.first, r.second));
    request.add_child("par.tasks", tasks);
    return request;
}

}  // namespace repotest
