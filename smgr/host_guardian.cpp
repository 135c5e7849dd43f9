#include "smgr/host_guardian.h"

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/errno_error.h"
#include "runtime/process_tree.h"
#include "smgr/messages.h"
#include "smgr/run_state.h"
#include "smgr/service_error.h"

namespace smgr {

HostGuardian::HostGuardian(const std::string& lock_path) : lock_(RunState::open_lock(lock_path))
{
    if (!RunState::try_lock(lock_.get(), RunState::guard_byte))
        throw ServiceError(EALREADY, msg::previous_run_ending);
}

bool HostGuardian::fork_host()
{
    // Set before the host exists, so that nothing below it can ever be
    // handed past us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t guardian = ::getpid();
    host_ = ::fork();
    if (host_ < 0)
        throw runtime::errno_error("fork");
    if (host_ > 0)
        return false;
    // The host. Closing our copy of the lock file drops no lock of the
    // guardian's (locks belong to the process that took them), and the host
    // holds none yet.
    lock_.reset();
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (::getppid() != guardian)
        ::kill(::getpid(), SIGHUP);   // it went before the line above took effect
    return true;
}

bool HostGuardian::reap()
{
    bool host_ended = false;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return host_ended;
        if (pid == host_) {
            host_status_ = status;
            host_ended = true;
        }
    }
}

int HostGuardian::guard()
{
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    while (!reap()) {
        siginfo_t info;
        // The host is our unreaped child here, so its id is still its own.
        if (::sigwaitinfo(&waited, &info) == SIGTERM)
            ::kill(host_, SIGTERM);
    }
    runtime::ProcessTree::stop_below(::getpid(), stop_grace, kill_limit);
    reap();
    if (WIFEXITED(host_status_))
        return WEXITSTATUS(host_status_);
    return WIFSIGNALED(host_status_) ? 128 + WTERMSIG(host_status_) : 1;
}

}  // namespace smgr
