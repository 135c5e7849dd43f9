/*
 * Starts `/bin/sh -c COMMAND` and then owns that child through its id, a ChildWait built on that
 * id, and the status its reap records. The constructor first builds the file actions, the spawn
 * attributes, argv and, when asked, a merged environment. It then starts the child either with
 * posix_spawn or, when the child must die with its owner, with fork and execve; both paths end
 * with wait_ made for pid_. reap stores the waitpid status that exit_code decodes. The destructor
 * and end_group signal the whole group and then reap the child, while release gives it up without
 * doing either.
 */
#include "runtime/child_process.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/errno_error.h"

extern char** environ;

namespace runtime {

namespace {

// The posix_spawn family returns an error number instead of setting errno, so e itself is passed
// to errno_error.
void check(int e, const char* what)
{
    if (e != 0)
        throw errno_error(what, e);
}

// This process's environment with the entries of extra put in place of
// those of the same name, or added.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    // An entry without '=' makes its whole text the name, since find gives npos and substr(0,
    // npos) keeps everything; "PATH=/bin" gives "PATH".
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        // An inherited entry is dropped when any extra entry has its name; with environ {A=1, B=2}
        // and extra {B=3}, the kept {A=1} is followed by the appended {B=3}.
        for (const std::string& x : extra)
            replaced = replaced || name_of(x) == name_of(entry);
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// RAII holders of the posix_spawn objects.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    SpawnActions() { check(posix_spawn_file_actions_init(&fa), "posix_spawn_file_actions_init"); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t at;
    SpawnAttr() { check(posix_spawnattr_init(&at), "posix_spawnattr_init"); }
    ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

// Lists the open descriptors >= 3 of this process, for C libraries without
// posix_spawn_file_actions_addclosefrom_np.
[[maybe_unused]] void add_close_inherited(posix_spawn_file_actions_t* fa)
{
    // sysconf gives -1 when there is no fixed limit, so the scan is capped at 65536 to stay
    // bounded; F_GETFD succeeds only on descriptors that are open.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            posix_spawn_file_actions_addclose(fa, fd);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& command, const Options& options)
{
    // These holders destroy the spawn objects even when a later check throws out of the
    // constructor.
    SpawnActions actions;
    // With an empty work_dir the child keeps this process's current folder.
    if (!options.work_dir.empty())
        check(posix_spawn_file_actions_addchdir_np(&actions.fa, options.work_dir.c_str()), "addchdir");
    check(posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0), "addopen");
    // The dup2 actions run before the close-from-3 action below, so output_fd is copied onto 1 and
    // 2 before it is closed in the child.
    check(posix_spawn_file_actions_adddup2(&actions.fa, options.output_fd, 1), "adddup2");
    check(posix_spawn_file_actions_adddup2(&actions.fa, options.output_fd, 2), "adddup2");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check(posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3), "addclosefrom");
#else
    // Racy against descriptors that other threads open meanwhile without
    // close-on-exec; only for C libraries that lack addclosefrom_np.
    add_close_inherited(&actions.fa);
#endif

    SpawnAttr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which kill(-pid_)
    // in end_group relies on; the full default set and the empty mask reset every signal.
    check(posix_spawnattr_setflags(&attr.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "setflags");
    check(posix_spawnattr_setpgroup(&attr.at, 0), "setpgroup");
    check(posix_spawnattr_setsigdefault(&attr.at, &all), "setsigdefault");
    check(posix_spawnattr_setsigmask(&attr.at, &none), "setsigmask");

    // posix_spawn and execve take non-const char*, so argv points into these local copies, which
    // live until the constructor returns.
    std::string arg0 = "sh", arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    std::vector<std::string> env_words;
    std::vector<char*> envp;
    // env_words owns the strings and is not changed after envp points into them; with no extra
    // entries the child gets environ itself.
    if (!options.environment.empty()) {
        env_words = child_environment(options.environment);
        for (std::string& word : env_words)
            envp.push_back(word.data());
        envp.push_back(nullptr);
    }
    char* const* env = envp.empty() ? environ : envp.data();
    if (options.dies_with_owner) {
        start_dying_with_owner(argv, env, options);
    } else {
        pid_t pid = 0;
        // When this throws, pid_ stays 0 and no destructor runs for the unfinished object.
        check(posix_spawn(&pid, "/bin/sh", &actions.fa, &attr.at, argv, env), "cannot start /bin/sh");
        pid_ = pid;
    }
    wait_ = ChildWait(pid_);
}

void ChildProcess::start_dying_with_owner(char* const* argv, char* const* envp, const Options& options)
{
    // The owner's id is taken before fork so that the child can tell, through getppid, whether its
    // parent already died before prctl; it then exits with 127 instead of running on unwatched.
    const pid_t owner = ::getpid();
    const char* folder = options.work_dir.empty() ? nullptr : options.work_dir.c_str();
    const pid_t pid = ::fork();
    // errno is nonzero after a failed fork, so check always throws here.
    if (pid < 0)
        check(errno, "cannot start /bin/sh");
    if (pid == 0) {
        // The same set-up as the posix_spawn path, and the parent-death signal.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != owner)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        // The calls for SIGKILL and SIGSTOP fail and are ignored; every other signal goes back to
        // its default, as on the posix_spawn path.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Any failure in the group, stdin, output or folder set-up ends the child before exec with
        // 127, which exit_code later reports as 127.
        const int null = ::open("/dev/null", O_RDONLY);
        if (::setpgid(0, 0) != 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(options.output_fd, 1) < 0 ||
            ::dup2(options.output_fd, 2) < 0 || (folder && ::chdir(folder) != 0))
            ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve("/bin/sh", argv, envp);
        ::_exit(127);
    }
    // Set here too, so that nothing signals a group that is not made yet.
    ::setpgid(pid, pid);
    pid_ = pid;
}

ChildProcess::~ChildProcess()
{
    // A released or moved-from object has pid_ 0, so only a child still owned and unreaped is
    // ended here.
    if (pid_ > 0 && !reaped_)
        end_group();
}

// Taking other's pid_ leaves it 0, so the moved-from object's destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      wait_(std::move(other.wait_)),
      reaped_(other.reaped_),
      have_status_(other.have_status_),
      status_(other.status_)
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child this object held is ended and reaped before it is replaced, so it is never
        // left unreaped.
        if (pid_ > 0 && !reaped_)
            end_group();
        pid_ = std::exchange(other.pid_, 0);
        wait_ = std::move(other.wait_);
        reaped_ = other.reaped_;
        have_status_ = other.have_status_;
        status_ = other.status_;
    }
    return *this;
}

bool ChildProcess::reap(bool block)
{
    if (pid_ <= 0 || reaped_)
        return true;
    for (;;) {
        int status = 0;
        // With WNOHANG a child that is still running gives 0, and the loop then returns false.
        const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            have_status_ = true;
            status_ = status;
            break;
        }
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Any failure other than EINTR marks the child reaped without status, so exit_code then
        // gives 1.
        break;   // the wait failed (ECHILD: SIGCHLD ignored, say)
    }
    reaped_ = true;
    return true;
}

int ChildProcess::exit_code() const
{
    if (!have_status_)
        return 1;
    // exit(3) gives 3 and a SIGKILL (9) death gives 137; a status that is neither, such as a stop,
    // gives 1.
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return 1;
}

void ChildProcess::end_group(std::chrono::milliseconds grace)
{
    if (pid_ <= 0 || reaped_)
        return;
    // Until the reap below the child's id (and so its group id) cannot be
    // taken by another process.
    ::kill(-pid_, SIGTERM);
    // The wait has no wake descriptors, so it returns as soon as the leader ends and a quick child
    // does not cost the whole grace period.
    wait_.wait({}, grace);
    ::kill(-pid_, SIGKILL);
    reap(true);
}

pid_t ChildProcess::release()
{
    // With pid_ 0 and an empty wait_, neither the destructor nor end_group touches the child
    // again; reaping it becomes the caller's job.
    const pid_t pid = std::exchange(pid_, 0);
    wait_ = ChildWait();
    return pid;
}

}  // namespace runtime
