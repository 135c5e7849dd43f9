/*
 * Starts a test's program with posix_spawnp as the leader of a new process group, with standard
 * input from /dev/null and, when asked, its output appended to a file. It tracks the program's end
 * by polling waitpid without blocking. running() is the one place that reaps the program and
 * records its status; wait, finish, stop and the port waits all build on it. Once the program is
 * reaped, reaped_ stops further signals from reaching a pid that may have been reused. For a
 * program that reports its own port, log_mark takes the log's size before the start, and
 * reported_port scans only the bytes written after that mark.
 */
#include "tests/testkit/child.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "transport/listener.h"
#include "tests/testkit/testkit.h"

extern char** environ;

namespace testkit {

namespace {

// This process's environment with extra replacing or adding entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> entries;
    // An entry whose name before '=' is a key of extra is dropped, so extra's value replaces it;
    // an entry without '=' is kept. For example, PATH=/bin with extra {PATH: /x} leaves only
    // PATH=/x, added at the end.
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos && extra.count(kv.substr(0, eq)))
            continue;
        entries.push_back(kv);
    }
    for (const auto& kv : extra)
        entries.push_back(kv.first + "=" + kv.second);
    return entries;
}

// The pointers point into texts' own buffers, with a closing null as argv and envp need, so texts
// must outlive them and stay unchanged; a non-const reference is taken so that data() yields
// char*.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::size_t log_mark(const std::string& log_file)
{
    std::ifstream in(log_file, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file's size; a missing file counts as 0, so later scans
    // read the whole log.
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

unsigned short reported_port(const std::string& log_file, std::size_t from)
{
    std::ifstream in(log_file, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(from)))
        return 0;
    const std::string marker = transport::Listener::listening_line;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(marker);
        const auto colon = line.rfind(':');
        if (at == std::string::npos || colon == std::string::npos || colon < at)
            continue;
        unsigned long port = 0;
        std::size_t digits = 0;
        for (std::size_t i = colon + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
            port = port * 10 + static_cast<unsigned long>(line[i] - '0');
        // A line with no digits, more than five digits, or a value outside 1..65535 is skipped, so
        // a value that overflowed on a long digit run is never returned.
        if (digits > 0 && digits <= 5 && port > 0 && port <= 65535)
            return static_cast<unsigned short>(port);
    }
    return 0;
}

Child::Child(const std::vector<std::string>& argv, const std::string& work_dir,
             const std::map<std::string, std::string>& extra_env, const std::string& output_file)
{
    // argv is const, and pointers_to needs strings it can point into mutably.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> arg_pointers = pointers_to(args);
    std::vector<char*> env_pointers = pointers_to(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the child never reads the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Descriptor 1 is duplicated onto 2 after the open, so standard error goes to the same
        // appended file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!work_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group id of 0 makes the child lead a new group whose id is its pid, which kill(-pid_) in
    // signal_group relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, arg_pointers.data(),
                                env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child()
{
    // The destructor acts only when a child was spawned and is still unreaped: it kills the whole
    // group, then waits up to 5 s so that no zombie remains.
    if (pid_ > 0 && !reaped_) {
        kill_group();
        wait(std::chrono::milliseconds(5000));
    }
}

bool Child::running()
{
    if (reaped_)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; any result other than pid_ counts as
    // still running.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // For example, a child killed by SIGKILL (9) records 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Child::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms; even a zero timeout checks once before returning -1.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Child::signal(int sig)
{
    // After reaping, the pid may belong to another process, so no signal is sent.
    if (!reaped_)
        ::kill(pid_, sig);
}

void Child::signal_group(int sig)
{
    if (!reaped_)
        ::kill(-pid_, sig);
}

void Child::kill_group()
{
    signal_group(SIGKILL);
}

int Child::finish(std::chrono::milliseconds grace)
{
    const int code = wait(grace);
    // -1 is returned even after the kill and reap succeed; the status of the killed program is not
    // passed on.
    if (code < 0) {
        kill_group();
        wait(std::chrono::milliseconds(5000));
    }
    return code;
}

int Child::stop(std::chrono::milliseconds grace, int sig)
{
    signal(sig);
    return finish(grace);
}

bool Child::wait_listening(unsigned short port, std::chrono::milliseconds timeout)
{
    // The final running() makes a program that ended false, even if the port had opened.
    return wait_until([&] { return !running() || port_open(port); }, timeout) && running();
}

unsigned short Child::wait_reported_port(const std::string& log_file, std::size_t from,
                                         std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned short port = 0;
    // The predicate stores each port it finds in port, so after the wait port holds the port it
    // found, or 0.
    wait_until([&] { return !running() || (port = reported_port(log_file, from)) != 0; }, timeout);
    if (port == 0)
        return 0;
    // The time left comes from the same deadline, clamped at zero, so both waits together stay
    // within timeout; for example, 5000 ms with the port found after 1200 ms leaves about 3800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return wait_listening(port, std::max(left, std::chrono::milliseconds(0))) ? port : 0;
}

}  // namespace testkit
