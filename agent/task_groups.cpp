/*
 * Keeps the process groups of detachable tasks' children in the repository and ends, at a later
 * start, those left running. record looks the child up in the process table and stores its group
 * id and start time under the task id with a "set-task-group" request. end_left_over reads the
 * "running-groups" rows, sends SIGTERM through signal_group, probes with signal 0 until nothing
 * answers or grace has passed, then sends SIGKILL. signal_group alone decides whether a recorded
 * group is still the task's, by comparing the stored start time, so a process that later got the
 * same id is left alone.
 */
#include "agent/task_groups.h"

#include <thread>

#include <signal.h>

#include <boost/property_tree/ptree.hpp>

#include "agent/messages.h"
#include "agent/repo.h"
#include "runtime/logger.h"
#include "runtime/process_tree.h"

namespace agent {

using Tree = boost::property_tree::ptree;

void TaskGroups::record(Repo& repo, const std::string& taskid, pid_t pid)
{
    runtime::ProcessTree::Entry leader;
    // A child that has already ended is not found, so nothing is stored and end_left_over will
    // never see its group.
    if (!runtime::ProcessTree::find(pid, &leader))
        return;   // ended already: nothing left to end later
    Tree request;
    request.put("action", "set-task-group");
    request.put("par.taskid", taskid);
    request.put("par.pgid", std::to_string(pid));
    // The leader's start time is what lets signal_group tell this process from a later one that
    // was given the same id.
    request.put("par.started", std::to_string(leader.start_time));
    repo.execute(request);
}

int TaskGroups::signal_group(pid_t group, unsigned long long leader_started, int sig)
{
    // Group 0 or 1 is refused: kill(-0) would reach the agent's own group and kill(-1) every
    // process it may signal.
    if (group <= 1)
        return 0;
    runtime::ProcessTree::Entry leader;
    if (runtime::ProcessTree::find(group, &leader)) {
        // The leader is there: the group is ours only if it is the same process.
        if (leader.start_time != leader_started || leader.group != group)
            return 0;
        // With sig 0 this only probes: 1 means the group is still there, which is what
        // end_left_over's wait loop counts on.
        return ::kill(-group, sig) == 0 ? 1 : 0;
    }
    // The leader has gone; the id cannot be taken by a new process while its
    // group has members, and those that started after it are its.
    int signalled = 0;
    for (const runtime::ProcessTree::Entry& e : runtime::ProcessTree::snapshot()) {
        // Zombies are skipped: they cannot be ended any further and would keep the wait loop going
        // until grace runs out.
        if (e.group == group && e.start_time >= leader_started && e.state != 'Z' && ::kill(e.pid, sig) == 0)
            ++signalled;
    }
    return signalled;
}

int TaskGroups::end_left_over(Repo& repo, runtime::Logger& log)
{
    Tree request;
    request.put("action", "running-groups");
    const Tree reply = repo.execute(request);
    struct Group {
        std::string task;
        pid_t pgid;
        unsigned long long started;
    };
    std::vector<Group> groups;
    const Tree none;
    for (const auto& row : reply.get_child("result", none)) {
        // A row whose pgid or started does not parse as a number is dropped, not signalled.
        try {
            groups.push_back({row.first, static_cast<pid_t>(std::stol(row.second.get<std::string>("pgid"))),
                              std::stoull(row.second.get<std::string>("started"))});
        } catch (const std::exception&) {
        }
    }
    int ended = 0;
    for (const Group& g : groups) {
        if (signal_group(g.pgid, g.started, SIGTERM) > 0) {
            ++ended;
            log.warning(msg::group_ending + std::to_string(g.pgid) + msg::of_task + g.task + msg::left_running);
        }
    }
    // No group answered SIGTERM, so there is nothing to wait for and no SIGKILL is sent.
    if (ended == 0)
        return 0;
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        bool any = false;
        for (const Group& g : groups)
            any = any || signal_group(g.pgid, g.started, 0) > 0;
        if (!any || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Groups that have already gone make signal_group return 0, so SIGKILL reaches only what is
    // left.
    for (const Group& g : groups)
        signal_group(g.pgid, g.started, SIGKILL);
    return ended;
}

}  // namespace agent
