#include "smgr/run_state.h"

#include <iostream>
#include <sstream>
#include <utility>

#include <fcntl.h>

#include <boost/filesystem.hpp>

#include "runtime/safe_file.h"
#include "smgr/messages.h"

namespace smgr {

namespace {

// The most that is read of a status file.
constexpr std::size_t max_status = 64 * 1024;

}  // namespace

RunState::Warn RunState::warn_on_standard_error()
{
    return [](const std::string& text) { std::cerr << msg::warning_prefix << text << std::endl; };
}

RunState::RunState(std::string run_dir, Warn warn) : run_dir_(std::move(run_dir)), warn_(std::move(warn)) {}

std::string RunState::folder(const std::string& name) const
{
    return run_dir_ + "/" + name;
}

void RunState::remove(const std::string& name) const
{
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder(name), ec);
}

runtime::UniqueFd RunState::open_file(const std::string& name, const char* file) const
{
    // The run folder is the service account's: what is there may be
    // anything that account put there.
    try {
        return runtime::SafeFile::open(folder(name) + "/" + file, O_RDONLY);
    } catch (const std::exception& e) {
        warn_(e.what() + std::string(msg::counts_as_stopped));
        return runtime::UniqueFd();
    }
}

std::string RunState::read_status_text(const std::string& name) const
{
    runtime::UniqueFd fd = open_file(name, "status");
    if (!fd.valid())
        return "";
    try {
        return runtime::SafeFile::read_capped(fd.get(), max_status, folder(name) + "/status");
    } catch (const std::exception& e) {
        warn_(e.what() + std::string(msg::counts_as_stopped));
        return "";
    }
}

pid_t RunState::lock_holder(const std::string& name) const
{
    runtime::UniqueFd fd = open_file(name, "lock");
    if (!fd.valid())
        return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return probe.l_pid;
}

ServiceStatus RunState::status(const std::string& name) const
{
    ServiceStatus status;
    status.host = lock_holder(name);
    std::istringstream in(read_status_text(name));
    int state = 0;
    pid_t reporter = 0;
    in >> state >> status.check_point >> reporter;
    if (status.host == 0)
        return status;
    // A host that holds the lock but has not reported yet is starting.
    status.state = ServiceState::start_pending;
    if (in && reporter == status.host)
        status.state = static_cast<ServiceState>(state);
    return status;
}

std::string RunState::status_text(ServiceState state, uint32_t check_point, pid_t host)
{
    return std::to_string(static_cast<int>(state)) + " " + std::to_string(check_point) + " " +
           std::to_string(host) + "\n";
}

}  // namespace smgr
