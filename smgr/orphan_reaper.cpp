#include "smgr/orphan_reaper.h"

#include <cerrno>

#include <sys/wait.h>

namespace smgr {

void OrphanReaper::reap(pid_t keep)
{
    for (;;) {
        // A look first, without reaping: the ended child may be `keep`.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return;   // no children at all
        }
        if (info.si_pid == 0 || info.si_pid == keep)
            return;
        while (::waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace smgr
