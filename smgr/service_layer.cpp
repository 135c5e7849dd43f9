#include "smgr/service_layer.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/errno_error.h"
#include "runtime/process_tree.h"
#include "runtime/unique_fd.h"
#include "smgr/account_check.h"
#include "smgr/atomic_file.h"
#include "smgr/messages.h"

namespace smgr {

namespace {

using Clock = std::chrono::steady_clock;

// The C arrays execve wants, over strings that outlive them.
std::vector<char*> c_array(std::vector<std::string>& words)
{
    std::vector<char*> out;
    for (std::string& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// The grandchild of a start: becomes the host. Only calls that are safe
// after fork in a program with threads (the process ends in exec or _exit,
// so nothing here is closed by an owner).
[[noreturn]] void become_host(const AccountCheck::Identity& id, int ready, const char* folder,
                              char* const* argv, char* const* envp)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    const int high = ::fcntl(ready, F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    if (high < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(high, 3) != 3)
        ::_exit(126);
    ::close_range(4, ~0U, 0);
    if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 ||
        ::setuid(id.uid) != 0)
        ::_exit(126);
    if (::chdir(folder) != 0 && ::chdir("/") != 0)
        ::_exit(126);
    ::umask(022);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// Waits until the host closes its end of the ready pipe (or ends), at most
// until deadline.
void wait_ready(int ready, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{ready, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        char byte;
        const ssize_t got = ::read(ready, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

// Runs the registered command detached under the account's identity and
// waits for its first report (at most until deadline).
void spawn_host(const ServiceRecord& record, const AccountCheck::Identity& id, Clock::time_point deadline)
{
    std::vector<std::string> args = record.command;
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + id.home, "USER=" + id.user, "LOGNAME=" + id.user, "SHELL=" + id.shell,
        std::string(HostLock::ready_variable) + "=3"};
    const std::vector<char*> argv = c_array(args);
    const std::vector<char*> envp = c_array(env);
    const std::string program_folder = boost::filesystem::path(record.command.front()).parent_path().string();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw ServiceError(runtime::errno_error(msg::cannot_start));
    runtime::UniqueFd ready(ends[0]);
    runtime::UniqueFd host_end(ends[1]);
    const pid_t first = ::fork();
    if (first < 0)
        throw ServiceError(runtime::errno_error(msg::cannot_start));
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        if (second != 0)
            ::_exit(second < 0 ? 1 : 0);
        become_host(id, host_end.get(), program_folder.c_str(), argv.data(), envp.data());
    }
    host_end.reset();
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw ServiceError(ECHILD, msg::host_not_started);
    wait_ready(ready.get(), deadline);
}

}  // namespace

ServiceLayer::ServiceLayer(std::string registry_dir, std::string run_dir)
    : registry_(std::move(registry_dir)), run_state_(std::move(run_dir))
{
}

void ServiceLayer::remove(const std::string& name) const
{
    registry_.remove(name);
    run_state_.remove(name);
}

ServiceStatus ServiceLayer::query(const std::string& name) const
{
    registry_.open(name);
    return run_state_.status(name);
}

void ServiceLayer::wait_for_stopped_host(const std::string& name, Clock::time_point deadline) const
{
    for (;;) {
        const ServiceStatus status = query(name);
        if (status.host != 0 && status.state != ServiceState::stopped)
            return;   // a live host: the start is refused
        if ((status.host == 0 && run_state_.guard_holder(name) == 0) || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ServiceLayer::prepare_run_folder(const std::string& name, uid_t uid, gid_t gid) const
{
    // The run folder belongs to the account: its host replaces the status
    // file in it.
    AtomicFile::make_folder(run_state_.run_dir());
    const std::string folder = run_state_.folder(name);
    AtomicFile::make_folder(folder);
    // Through a descriptor of the folder itself: a link the account put in
    // its place is never followed to hand something else over.
    runtime::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fchown(dir.get(), uid, gid) != 0 || ::fchmod(dir.get(), 0755) != 0)
        throw ServiceError(runtime::errno_error(msg::cannot_hand + folder + msg::to_the_account));
}

void ServiceLayer::start(const std::string& name, std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    const ServiceRecord record = open(name);
    wait_for_stopped_host(name, deadline);
    if (run_state_.lock_holder(name) != 0)
        throw ServiceError(EALREADY, msg::already_running);
    if (run_state_.guard_holder(name) != 0)
        throw ServiceError(EALREADY, msg::previous_run_ending);
    AccountCheck::Identity id;
    if (!AccountCheck::resolve(record.account, &id))
        throw ServiceError(ESRCH, msg::account_missing_for_service + record.account);
    prepare_run_folder(name, id.uid, id.gid);

    spawn_host(record, id, deadline);
}

bool ServiceLayer::stop(const std::string& name) const
{
    const pid_t host = run_state_.lock_holder(name);
    if (host == 0)
        return false;
    if (::kill(host, SIGTERM) != 0 && errno != ESRCH)
        throw ServiceError(runtime::errno_error(msg::stop_unsent));
    return true;
}

void ServiceLayer::kill(const std::string& name) const
{
    const pid_t host = run_state_.lock_holder(name);
    if (host != 0)
        runtime::ProcessTree::kill_tree(host);
}

}  // namespace smgr
