#include "runtime/pidfd.h"

#include <cerrno>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime {

namespace {

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

Pidfd::Pidfd(pid_t pid) : fd_(pid > 0 ? open_pidfd(pid) : -1)
{
}

bool Pidfd::send_signal(int sig) const
{
#ifdef SYS_pidfd_send_signal
    if (!fd_.valid())
        return false;
    return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
#else
    (void)sig;
    return false;
#endif
}

bool Pidfd::supported()
{
    // This process itself always exists, so only a missing or refused
    // call fails.
    static const bool yes = Pidfd(::getpid()).valid();
    return yes;
}

}  // namespace runtime
