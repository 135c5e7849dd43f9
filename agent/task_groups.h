#pragma once
// The process groups of the children of detachable tasks, kept in the
// agent's repository while the tasks run: recorded as each child starts,
// and ended at the agent's next start when the agent was killed (or
// stopped without ending its children) while they ran.

#include <chrono>
#include <string>

#include <sys/types.h>

namespace runtime { class Logger; }

namespace agent {

class Repo;

class TaskGroups {
public:
    // How long a left-over group gets between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds grace{2000};

    // Stores the group of task id's child (pid, which leads the group).
    static void record(Repo& repo, const std::string& taskid, pid_t pid);

    // Ends the groups of the tasks that the repository still lists as
    // running: SIGTERM to each group, grace, SIGKILL to what is left. A group
    // counts as ours only while its leader is the process that was recorded
    // (same start time), or, once the leader is gone, for the members that
    // started after it. Returns the number of groups ended. The rows are left
    // for init-repo to close.
    static int end_left_over(Repo& repo, runtime::Logger& log);

    // The processes of group that belong to the child recorded with
    // leader_started (see end_left_over), signalled with sig; their count.
    static int signal_group(pid_t group, unsigned long long leader_started, int sig);
};

}  // namespace agent
