#include "smgr/service_layer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "runtime/errno_error.h"
#include "runtime/read_whole_file.h"
#include "runtime/json.h"
#include "runtime/safe_file.h"
#include "runtime/unique_fd.h"
#include "runtime/write_all.h"
#include "smgr/account_check.h"
#include "runtime/process_tree.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

using Clock = std::chrono::steady_clock;

// The most that is read of a registration or a status file.
constexpr std::size_t max_small_file = 64 * 1024;

[[noreturn]] void fail(int code, const std::string& text)
{
    throw ServiceLayer::Error(code, text);
}

void sync_folder(const std::string& folder)
{
    runtime::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// Writes text into a new temporary file beside path and fsyncs it; its name.
std::string write_temporary(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot create " + temporary));
    ::fchmod(fd.get(), mode);  // whatever the umask left
    if (const int code = runtime::write_all(fd.get(), text))
        throw ServiceLayer::Error(runtime::errno_error("Cannot write " + temporary, code));
    if (::fsync(fd.get()) != 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot write " + temporary));
    return temporary;
}

// Replaces path with text as one step: readers see the old or the new file.
void replace_file(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = write_temporary(path, text, mode);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw ServiceLayer::Error(runtime::errno_error("Cannot replace " + path, code));
    }
    sync_folder(fs::path(path).parent_path().string());
}

// Creates path with text as one step; false when path exists already.
bool create_file(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = write_temporary(path, text, mode);
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int code = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && code == EEXIST)
        return false;
    if (linked != 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot create " + path, code));
    sync_folder(fs::path(path).parent_path().string());
    return true;
}

void make_folder(const std::string& folder)
{
    boost::system::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        fail(ec.value(), "Cannot create " + folder + ": " + ec.message());
}

std::string record_text(const ServiceLayer::Record& record)
{
    pt::ptree tree;
    tree.put("name", record.name);
    tree.put("display_name", record.display_name);
    tree.put("description", record.description);
    pt::ptree command;
    for (const std::string& word : record.command)
        command.push_back({"", pt::ptree(word)});
    tree.add_child("command", command);
    tree.put("account", record.account);
    std::ostringstream out;
    pt::write_json(out, tree);
    return out.str();
}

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
// after fork in a program with threads.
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

}  // namespace

ServiceLayer::ServiceLayer(std::string registry_dir, std::string run_dir, Warn warn)
    : registry_dir_(std::move(registry_dir)), run_dir_(std::move(run_dir)), warn_(std::move(warn))
{
}

std::string ServiceLayer::registry_file(const std::string& name) const
{
    return registry_dir_ + "/" + name;
}

std::string ServiceLayer::run_folder(const std::string& name) const
{
    return run_dir_ + "/" + name;
}

void ServiceLayer::create(const Record& record) const
{
    make_folder(registry_dir_);
    if (!create_file(registry_file(record.name), record_text(record), 0644))
        fail(EEXIST, "The specified service already exists.");
}

ServiceLayer::Record ServiceLayer::open(const std::string& name) const
{
    const std::string path = registry_file(name);
    if (::access(path.c_str(), F_OK) != 0)
        fail(ENOENT, "The specified service does not exist as an installed service.");
    pt::ptree tree;
    if (!runtime::read_json_text(runtime::read_whole_file(path, max_small_file), &tree))
        fail(EIO, "The registration of the service cannot be read: " + path);
    Record record;
    record.name = tree.get<std::string>("name", name);
    record.display_name = tree.get<std::string>("display_name", "");
    record.description = tree.get<std::string>("description", "");
    record.account = tree.get<std::string>("account", "");
    if (const auto command = tree.get_child_optional("command")) {
        for (const auto& word : *command)
            record.command.push_back(word.second.data());
    }
    if (record.command.empty())
        fail(EIO, "The registration of the service names no program: " + path);
    return record;
}

void ServiceLayer::remove(const std::string& name) const
{
    const std::string path = registry_file(name);
    if (::unlink(path.c_str()) != 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot remove " + path));
    sync_folder(registry_dir_);
    boost::system::error_code ec;
    fs::remove_all(run_folder(name), ec);
}

ServiceLayer::Warn ServiceLayer::warn_on_standard_error()
{
    return [](const std::string& text) { std::cerr << "Warning: " << text << std::endl; };
}

runtime::UniqueFd ServiceLayer::open_run_file(const std::string& name, const char* file) const
{
    // The run folder is the service account's: what is there may be
    // anything that account put there.
    try {
        return runtime::SafeFile::open(run_folder(name) + "/" + file, O_RDONLY);
    } catch (const std::exception& e) {
        warn_(std::string(e.what()) + "; the service counts as not running");
        return runtime::UniqueFd();
    }
}

std::string ServiceLayer::read_status_text(const std::string& name) const
{
    runtime::UniqueFd fd = open_run_file(name, "status");
    if (!fd.valid())
        return "";
    try {
        return runtime::SafeFile::read_capped(fd.get(), max_small_file, run_folder(name) + "/status");
    } catch (const std::exception& e) {
        warn_(std::string(e.what()) + "; the service counts as not running");
        return "";
    }
}

pid_t ServiceLayer::lock_holder(const std::string& name) const
{
    runtime::UniqueFd fd = open_run_file(name, "lock");
    if (!fd.valid())
        return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return probe.l_pid;
}

ServiceLayer::Status ServiceLayer::query(const std::string& name) const
{
    open(name);
    Status status;
    status.host = lock_holder(name);
    std::istringstream in(read_status_text(name));
    int state = 0;
    pid_t reporter = 0;
    in >> state >> status.check_point >> reporter;
    if (status.host == 0)
        return status;
    // A host that holds the lock but has not reported yet is starting.
    status.state = State::start_pending;
    if (in && reporter == status.host)
        status.state = static_cast<State>(state);
    return status;
}

void ServiceLayer::wait_for_stopped_host(const std::string& name, std::chrono::steady_clock::time_point deadline) const
{
    for (;;) {
        const Status status = query(name);
        if (status.host == 0 || status.state != State::stopped || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ServiceLayer::start(const std::string& name, std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    const Record record = open(name);
    wait_for_stopped_host(name, deadline);
    if (lock_holder(name) != 0)
        fail(EALREADY, "An instance of the service is already running.");
    AccountCheck::Identity id;
    if (!AccountCheck::resolve(record.account, &id))
        fail(ESRCH, "The account of the service does not exist: " + record.account);

    // The run folder belongs to the account: its host replaces the status
    // file in it.
    make_folder(run_dir_);
    const std::string folder = run_folder(name);
    make_folder(folder);
    // Through a descriptor of the folder itself: a link the account put in
    // its place is never followed to hand something else over.
    runtime::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fchown(dir.get(), id.uid, id.gid) != 0 || ::fchmod(dir.get(), 0755) != 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot hand " + folder + " to the account"));

    std::vector<std::string> args = record.command;
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + id.home, "USER=" + id.user, "LOGNAME=" + id.user, "SHELL=" + id.shell,
        std::string(ready_variable) + "=3"};
    const std::vector<char*> argv = c_array(args);
    const std::vector<char*> envp = c_array(env);
    const std::string program_folder = fs::path(record.command.front()).parent_path().string();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot start the service"));
    runtime::UniqueFd ready(ends[0]);
    runtime::UniqueFd host_end(ends[1]);
    const pid_t first = ::fork();
    if (first < 0)
        throw ServiceLayer::Error(runtime::errno_error("Cannot start the service"));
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
        fail(ECHILD, "The service host could not be started.");
    wait_ready(ready.get(), deadline);
}

bool ServiceLayer::stop(const std::string& name) const
{
    const pid_t host = lock_holder(name);
    if (host == 0)
        return false;
    if (::kill(host, SIGTERM) != 0 && errno != ESRCH)
        throw ServiceLayer::Error(runtime::errno_error("Cannot send the stop request"));
    return true;
}

void ServiceLayer::kill(const std::string& name) const
{
    const pid_t host = lock_holder(name);
    if (host != 0)
        runtime::ProcessTree::kill_tree(host);
}

ServiceLayer::Host::Host(const ServiceLayer& layer, const std::string& name)
    : folder_(layer.run_folder(name))
{
    const char* ready_text = std::getenv(ready_variable);
    if (!ready_text)
        fail(EPERM, "The process was not started as a service.");
    runtime::UniqueFd ready(std::atoi(ready_text));
    ::unsetenv(ready_variable);
    layer.open(name);
    try {
        lock_fd_ = runtime::SafeFile::open(folder_ + "/lock", O_RDWR | O_CREAT);
    } catch (const std::exception& e) {
        fail(EPERM, std::string("Cannot open the lock of the service: ") + e.what());
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(lock_fd_.get(), F_SETLK, &lock) != 0) {
        lock_fd_.reset();
        fail(EALREADY, "An instance of the service is already running.");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    write_status();
}

ServiceLayer::Host::~Host() = default;

void ServiceLayer::Host::write_status()
{
    const std::string text = std::to_string(static_cast<int>(state_)) + " " + std::to_string(check_point_) +
                             " " + std::to_string(::getpid()) + "\n";
    replace_file(folder_ + "/status", text, 0644);
}

void ServiceLayer::Host::report(State state)
{
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
    ++check_point_;
    write_status();
}

ServiceLayer::State ServiceLayer::Host::state() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

bool ServiceLayer::Host::control_stop()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::running)
        return false;
    stop_requested_ = true;
    state_ = State::stop_pending;
    ++check_point_;
    write_status();
    return true;
}

bool ServiceLayer::Host::stop_requested() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_requested_;
}

bool ServiceLayer::dispatch(const std::string& name, const std::function<void(Host&)>& service_main) const
{
    // Blocked before any thread exists, so only the wait below takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    std::unique_ptr<Host> host;
    try {
        host = std::make_unique<Host>(*this, name);
    } catch (const std::exception&) {
        return false;
    }
    // Processes whose parents end below us come to us, so a stop finds them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::atomic<bool> done{false};
    std::thread body([&] {
        try {
            service_main(*host);
        } catch (const std::exception&) {
        }
        done = true;
    });
    while (!done) {
        const timespec tick{0, 50 * 1000 * 1000};
        if (::sigtimedwait(&term, nullptr, &tick) == SIGTERM)
            host->control_stop();
    }
    body.join();
    return true;
}
