/*
 * Carries out the zovsmgr commands over a ServiceLayer built from the registry and run folders
 * named in the configuration. Each command prints its texts and returns an exit status. Start,
 * stop and uninstall begin with open_as_root, ask the layer for the change, then poll layer_.query
 * through wait_while and follow until the goal state or a deadline. That deadline is taken before
 * the request, from start_limit or stop_limit. Start notes the host log's size first, so a failed
 * start shows only an error line written since then.
 */
#include "smgr/service_commands.h"

#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/dir_listing.h"
#include "runtime/safe_file.h"
#include "runtime/tagged_output.h"
#include "smgr/account_check.h"
#include "smgr/messages.h"

namespace smgr {

namespace {

using Clock = std::chrono::steady_clock;
using State = ServiceState;
using namespace std::chrono_literals;

// The system's code and text of a failed call, on standard output.
void print_error(const ServiceError& e)
{
    // The code goes on its own line, before the text.
    std::cout << e.code << "\n" << e.what() << std::endl;
}

int state_number(const ServiceStatus& status)
{
    return static_cast<int>(status.state);
}

// Makes the folder dir and the log files directly in it over to uid/gid.
// Links are never followed, and a file with a second name is left alone
// (it may be another file's name, made to be taken over). True also when
// there is no such folder.
bool hand_over_log_folder(const std::string& dir, uid_t uid, gid_t gid)
{
    // A link, a non-folder or any other failure to open returns false; only a folder that does not
    // exist counts as success.
    const runtime::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return errno == ENOENT;
    // The owner is changed through the descriptor, so it is the folder that was opened that gets
    // the new owner.
    bool handed = ::fchown(folder.get(), uid, gid) == 0;
    // The listing reads through a descriptor of its own, which it closes.
    runtime::UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    // fdopendir takes over the descriptor only when it succeeds, so copy is released only after
    // that; on failure copy still closes it.
    const runtime::DirListing listing(copy.valid() ? ::fdopendir(copy.get()) : nullptr);
    if (!listing)
        return false;
    copy.release();
    while (const dirent* entry = ::readdir(listing.get())) {
        // Skips ".", ".." and every other name that begins with a dot.
        if (entry->d_name[0] == '.')
            continue;
        // The file that is checked is the one handed over: the name may
        // change meanwhile, the open descriptor does not.
        const runtime::UniqueFd file(
            ::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid())
            continue;
        struct stat st;
        // Files that cannot be opened or are not regular are skipped without effect; only a failed
        // fchown of a regular, singly linked file makes the result false.
        if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            ::fchown(file.get(), uid, gid) != 0)
            handed = false;
    }
    return handed;
}

}  // namespace

ServiceCommands::ServiceCommands(SmgrConfig& config)
    : config_(config),
      layer_(config.get("general.service_registry"), config.get("general.service_rundir")),
      name_(config.get("service-name", "undef")),
      display_(config.get("service-displayed-name", "undef"))
{
}

bool ServiceCommands::privileged() const
{
    // The effective user id decides, not the real one.
    if (::geteuid() == 0)
        return true;
    std::cerr << msg::not_root << std::endl;
    return false;
}

bool ServiceCommands::open_service(ServiceRecord* record)
{
    try {
        // A ServiceError from the layer becomes the printed message and false, and *record is left
        // as it was.
        const ServiceRecord found = layer_.open(name_);
        if (record)
            *record = found;
        return true;
    } catch (const ServiceError& e) {
        std::cout << msg::cannot_connect << std::endl;
        print_error(e);
        return false;
    }
}

bool ServiceCommands::open_as_root(ServiceRecord* record)
{
    return privileged() && open_service(record);
}

int ServiceCommands::usercheck()
{
    // An empty account means the local system account: exit 0 with no password check.
    const std::string account = config_.get("account");
    if (account.empty()) {
        std::cout << msg::local_system_account << std::endl;
        return 0;
    }
    if (!AccountCheck::password_accepted(account, config_.get("password"))) {
        std::cerr << msg::account_rejected << std::endl;
        return 1;
    }
    std::cout << msg::account_accepted << std::endl;
    return 0;
}

bool ServiceCommands::register_service(const std::string& account)
{
    ServiceRecord record;
    record.name = name_;
    record.display_name = display_;
    record.description = config_.get("service-description");
    // The registered command runs this same executable, found through /proc/self/exe, with -s and
    // the service name.
    record.command = {boost::filesystem::read_symlink("/proc/self/exe").string(), "-s", name_};
    record.account = account;
    try {
        layer_.create(record);
    } catch (const ServiceError& e) {
        std::cerr << msg::create_failed << std::endl;
        print_error(e);
        return false;
    }
    std::cout << msg::installed << std::endl;
    return true;
}

bool ServiceCommands::registration_guarded() const
{
    // What the access rule asks for here: only root changes the
    // registration, everyone may read it.
    struct stat st;
    const std::string file = config_.get("general.service_registry") + "/" + name_;
    // Example: a registry file owned by root with mode 0644 passes; mode 0664, any other owner or
    // a missing file fails, and install then returns 1.
    if (::stat(file.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 0777) != 0644) {
        std::cout << msg::security_not_updated << std::endl;
        return false;
    }
    std::cout << msg::security_updated << std::endl;
    return true;
}

bool ServiceCommands::logon_right_taken(const std::string& account) const
{
    // The right to run as a service: the account resolves to the ids and
    // groups a start needs.
    AccountCheck::Identity id;
    if (!AccountCheck::resolve(account, &id)) {
        std::cout << msg::logon_right_not_taken << std::endl;
        return false;
    }
    std::cout << msg::logon_right_taken << std::endl;
    return true;
}

int ServiceCommands::install()
{
    if (!privileged())
        return 1;
    // Unlike usercheck, a missing account here is checked as "undef", and a rejection exits with
    // 20 rather than 1.
    const std::string account = config_.get("account", "undef");
    if (!AccountCheck::password_accepted(account, config_.get("password"))) {
        std::cerr << msg::account_rejected << std::endl;
        return 20;
    }
    // The steps short-circuit: a later step runs only after every earlier one succeeded.
    if (!register_service(account) || !registration_guarded() || !logon_right_taken(account))
        return 1;
    return 0;
}

int ServiceCommands::wait_while(State state, std::chrono::milliseconds period, Clock::time_point deadline)
{
    for (;;) {
        // The sleep comes before each query, so even the first look waits one period.
        std::this_thread::sleep_for(period);
        int now = 0;
        try {
            now = state_number(layer_.query(name_));
        } catch (const ServiceError&) {
            // 0 matches no ServiceState, so callers read a failed query as a failed wait.
            return now;
        }
        // Example: waiting while start_pending, a query giving running returns 4; still 2 at the
        // deadline returns 2, which follow reports as still pending.
        if (now != static_cast<int>(state) || Clock::now() >= deadline)
            return now;
        std::cout << msg::progress_dot << std::flush;
    }
}

int ServiceCommands::follow(const char* doing, State pending, State goal, const char* done, const char* failed,
                            Clock::time_point deadline)
{
    std::cout << doing << " " << display_ << msg::service_word << std::flush;
    const int state = wait_while(pending, 100ms, deadline);
    std::cout << std::endl;
    if (state == static_cast<int>(goal)) {
        std::cout << done << std::endl;
        return 0;
    }
    std::cout << failed << std::endl;
    // Only a wait that ran out in the pending state adds the still-pending line.
    if (state == static_cast<int>(pending))
        std::cout << msg::still_pending << std::endl;
    return 1;
}

ServiceCommands::StopRequest ServiceCommands::request_stop(Clock::time_point deadline, std::string* why)
{
    for (;;) {
        // A ServiceError from query passes out of here: stop catches it, while stop_before_removal
        // hands it on to uninstall.
        const State state = layer_.query(name_).state;
        if (state == State::stopped)
            return StopRequest::not_running;
        if (state == State::stop_pending)
            return StopRequest::requested;
        if (state == State::running) {
            // A stop the layer does not carry out is taken as a service that is not running.
            if (!layer_.stop(name_))
                return StopRequest::not_running;
            // The host answers the signal by reporting STOP_PENDING.
            while (layer_.query(name_).state == State::running) {
                if (Clock::now() >= deadline) {
                    *why = msg::stop_unanswered;
                    return StopRequest::failed;
                }
                std::this_thread::sleep_for(20ms);
            }
            return StopRequest::requested;
        }
        // Any other state, such as start_pending, is polled every 50 ms until it turns running or
        // stopped, or until the deadline.
        if (Clock::now() >= deadline) {
            *why = msg::start_unfinished;
            return StopRequest::failed;
        }
        std::this_thread::sleep_for(50ms);
    }
}

void ServiceCommands::stop_before_removal()
{
    // One deadline covers both the request and the wait for stopped.
    const auto deadline = Clock::now() + stop_limit;
    std::string why;
    const StopRequest request = request_stop(deadline, &why);
    if (request == StopRequest::not_running)
        return;
    std::cout << msg::uninstall_stopping << std::flush;
    // A failed request keeps stop_pending here, so it goes straight to the kill.
    int final_state = static_cast<int>(State::stop_pending);
    if (request == StopRequest::requested)
        final_state = wait_while(State::stop_pending, 500ms, deadline);
    if (final_state != static_cast<int>(State::stopped)) {
        // A host that does not stop in time goes with its whole tree.
        layer_.kill(name_);
        // After the kill, the state is polled up to 100 times at 20 ms, about 2 s; removal goes on
        // whatever the state is then.
        for (int i = 0; i < 100 && layer_.query(name_).state != State::stopped; ++i)
            std::this_thread::sleep_for(20ms);
        std::cout << msg::uninstall_killed;
    }
    std::cout << "\n" << msg::uninstall_stopped << std::endl;
}

int ServiceCommands::uninstall()
{
    if (!open_as_root(nullptr))
        return 1;
    try {
        stop_before_removal();
        // The registration is removed only after the stop step returns; a ServiceError from either
        // step aborts with exit 1.
        layer_.remove(name_);
    } catch (const ServiceError& e) {
        std::cout << msg::uninstall_failed << std::endl;
        print_error(e);
        return 1;
    }
    std::cout << display_ << msg::uninstalled << std::endl;
    return 0;
}

void ServiceCommands::prepare_logs(const ServiceRecord& record) const
{
    AccountCheck::Identity id;
    // For an account that does not resolve, or one that is root, nothing is handed over.
    if (!AccountCheck::resolve(record.account, &id) || id.uid == 0)
        return;
    const std::string dir = config_.get("general.logdir");
    if (boost::filesystem::is_directory(dir)) {
        const std::string file = dir + "/" + name_ + ".zovsmgr.log";
        try {
            // Links are refused and O_APPEND keeps what is already there; mode 0640 applies only
            // when the file is created.
            const runtime::UniqueFd fd = runtime::SafeFile::open(file, O_WRONLY | O_CREAT | O_APPEND, runtime::SafeFile::Links::refuse, 0640);
            if (::fchown(fd.get(), id.uid, id.gid) != 0)
                std::cerr << msg::log_file_not_handed << std::endl;
        } catch (const std::exception& e) {
            std::cerr << msg::warning_prefix << e.what() << std::endl;
        }
    }
    // The target writes its own log in the log folder beside it; a folder
    // left to root would end it at once under the service's account.
    const std::string target_log = config_.get("current_path") + config_.get("workdir") + "log";
    if (!hand_over_log_folder(target_log, id.uid, id.gid))
        std::cerr << msg::warning_prefix << target_log << msg::log_folder_not_handed << std::endl;
}

std::string ServiceCommands::host_log() const
{
    return config_.get("general.logdir") + "/" + name_ + ".zovsmgr.log";
}

std::string ServiceCommands::last_host_error(uint64_t from) const
{
    // The log folder may be the service account's: the file is opened only
    // as a regular file, and only its end is read.
    constexpr uint64_t tail = 64 * 1024;
    try {
        const runtime::UniqueFd fd = runtime::SafeFile::open(host_log(), O_RDONLY);
        struct stat st;
        // A log no longer than from, with no growth since the mark, has no new error.
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= from)
            return "";
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // Example: size 200000 and from 10000 give start max(10000, 134464) = 134464; size 50000
        // and from 10000 give start 10000.
        const uint64_t start = std::max(from, size > tail ? size - tail : 0);
        if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
            return "";
        const std::string text = runtime::SafeFile::read_capped(fd.get(), tail, host_log());
        const std::string tag = "[error] ";
        // rfind finds the last error tag in the window read.
        const std::size_t at = text.rfind(tag);
        if (at == std::string::npos)
            return "";
        std::string line = text.substr(at + tag.size());
        // Cut at the first CR or LF after the tag.
        line = line.substr(0, line.find_first_of("\r\n"));   // log lines end with CR LF
        return line;
    } catch (const std::exception&) {
        return "";
    }
}

uint64_t ServiceCommands::host_log_size() const
{
    struct stat st;
    // lstat does not follow links: a link, a missing file or anything not regular gives 0.
    return ::lstat(host_log().c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

int ServiceCommands::start()
{
    ServiceRecord record;
    if (!open_as_root(&record))
        return 1;
    // The deadline is fixed before the layer's start, so the time that start takes counts against
    // it.
    const auto deadline = Clock::now() + start_limit;
    // The mark is taken before the start, so only lines written by this start are searched later.
    const uint64_t log_mark = host_log_size();
    try {
        prepare_logs(record);
        layer_.start(name_, start_limit);
    } catch (const ServiceError& e) {
        std::cout << msg::start_failed << std::endl;
        print_error(e);
        return 1;
    }
    const int result = follow(msg::starting, State::start_pending, State::running, msg::start_complete,
                              msg::start_failed, deadline);
    if (result != 0) {
        // Why the target ended, as its host logged it (the log's writer may
        // still be at it for a moment).
        std::string why;
        // Polls up to 50 times at 20 ms, about 1 s, for the error line to appear.
        for (int i = 0; i < 50 && (why = last_host_error(log_mark)).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        if (!why.empty())
            std::cout << why << std::endl;
    }
    return result;
}

int ServiceCommands::stop()
{
    if (!open_as_root(nullptr))
        return 1;
    const auto deadline = Clock::now() + stop_limit;
    std::string why;
    StopRequest request;
    try {
        request = request_stop(deadline, &why);
    } catch (const ServiceError& e) {
        std::cout << msg::stop_failed << std::endl;
        print_error(e);
        return 1;
    }
    if (request == StopRequest::not_running)
        return 0;
    if (request == StopRequest::failed) {
        std::cout << msg::stop_failed << std::endl << why << std::endl;
        return 1;
    }
    return follow(msg::stopping, State::stop_pending, State::stopped, msg::stop_complete, msg::stop_failed,
                  deadline);
}

int ServiceCommands::status()
{
    if (!open_service(nullptr))
        return 1;
    ServiceStatus status;
    try {
        status = layer_.query(name_);
    } catch (const ServiceError& e) {
        std::cout << display_ << msg::status_unreadable << std::endl;
        print_error(e);
        return 1;
    }
    switch (status.state) {
    case State::stopped:
        std::cout << display_ << msg::status_stopped << std::endl;
        return 10;
    case State::running:
        std::cout << display_ << msg::status_running << std::endl;
        return 0;
    case State::stop_pending:
        std::cout << display_ << msg::status_stopping << std::endl;
        return 3;
    case State::start_pending:
        std::cout << display_ << msg::status_starting << std::endl;
        return 2;
    }
    // A state number outside the enum's four is printed as it stands.
    std::cout << display_ << msg::status_unknown << state_number(status) << std::endl;
    return 1;
}

std::string ServiceCommands::status_block(int result)
{
    // Exit status 1, or any other code not listed, is shown as not installed.
    const char* line = msg::block_not_installed;
    if (result == 0)
        line = msg::block_running;
    else if (result == 10)
        line = msg::block_stopped;
    else if (result == 2)
        line = msg::block_starting;
    else if (result == 3)
        line = msg::block_stopping;
    // The marker line comes both before and after the status line.
    const std::string marker = runtime::GuiTagSet::defaults().start_json;
    return marker + "\n" + line + "\n" + marker + "\n";
}

}  // namespace smgr
