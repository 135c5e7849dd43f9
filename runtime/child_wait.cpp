/*
 * Implements ChildWait over a pid and, where the system has one, its pidfd. ended peeks with
 * waitid and WNOWAIT, so the child stays unreaped. wait polls the pidfd, always at index 0,
 * together with the wake descriptors. Without a pidfd, wait cuts its poll into fallback_tick
 * slices and peeks with ended between them. signal prefers the pidfd and falls back to kill by id.
 */
#include "runtime/child_wait.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "runtime/errno_error.h"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The pidfd may fail to open, so wait and signal test pidfd_.valid() instead of assuming it
// exists.
ChildWait::ChildWait(pid_t pid) : pid_(pid), pidfd_(pid)
{
}

bool ChildWait::ended() const
{
    if (pid_ <= 0)
        return true;
    for (;;) {
        siginfo_t info{};
        // Looks without reaping: the id stays the child's until its reap.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid_;
        if (errno != EINTR)
            return true;
    }
}

ChildWait::Outcome ChildWait::wait(std::initializer_list<int> wake_fds, std::chrono::milliseconds timeout) const
{
    std::vector<pollfd> fds;
    fds.reserve(wake_fds.size() + 1);
    const bool have_pidfd = pidfd_.valid();
    if (have_pidfd)
        fds.push_back({pidfd_.get(), POLLIN, 0});
    for (const int fd : wake_fds) {
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    }
    const bool watch_child = pid_ > 0;
    const bool limited = timeout.count() >= 0;
    const auto until = Clock::now() + (limited ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        if (watch_child && !have_pidfd && ended())
            return Outcome::ended;
        int slice = -1;
        if (limited) {
            // Rounding up turns a remaining 0.4 ms into a 1 ms poll instead of a 0 ms busy spin;
            // an overdue deadline clamps to 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            slice = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        // Example: a 35 ms timeout without a pidfd polls in slices of 10, 10, 10 and 5 ms, peeking
        // at the child before each one.
        if (watch_child && !have_pidfd)
            slice = slice < 0 ? static_cast<int>(fallback_tick.count())
                              : std::min(slice, static_cast<int>(fallback_tick.count()));
        const int ready = ::poll(fds.data(), fds.size(), slice);
        if (ready < 0 && errno != EINTR)
            throw errno_error("poll");
        if (ready > 0) {
            // The pidfd is checked before the wake descriptors, so ended wins when both are ready.
            if (have_pidfd && fds[0].revents != 0)
                return Outcome::ended;
            if (watch_child && !have_pidfd && ended())
                return Outcome::ended;
            return Outcome::woken;
        }
        // An EINTR from poll also reaches this point and simply loops. The final peek reports a
        // child that ended right at the deadline as ended.
        if (limited && Clock::now() >= until)
            return watch_child && ended() ? Outcome::ended : Outcome::timed_out;
    }
}

bool ChildWait::signal(int sig) const
{
    if (pidfd_.valid())
        return pidfd_.send_signal(sig);
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

}  // namespace runtime
