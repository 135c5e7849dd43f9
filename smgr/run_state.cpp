/*
 * Reads the run state of a service from its run folder. status() takes the host from the POSIX
 * write lock on the lock file's host byte, then parses the status file's three numbers and trusts
 * the reported state only when the reporting pid equals that lock holder. Files are opened through
 * SafeFile, and a failure to open or read becomes a ServiceError. Hosts and guardians take their
 * locks through open_lock and try_lock, while readers only probe them with F_GETLK in holder.
 */
#include "smgr/run_state.h"

#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>

#include <boost/filesystem.hpp>

#include "runtime/safe_file.h"
#include "smgr/messages.h"
#include "smgr/service_error.h"

namespace smgr {

namespace {

// The most that is read of a status file.
constexpr std::size_t max_status = 64 * 1024;

// Why a file of the run folder was not read, as the commands report it.
ServiceError unreadable(const std::exception& e)
{
    // A system_error keeps its own errno as the code; any other exception is reported with EINVAL.
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return ServiceError(system ? system->code().value() : EINVAL, msg::run_file_unreadable + std::string(e.what()));
}

// The lock covers exactly one byte counted from the file's start, so the host's byte 0 and the
// guardian's byte 1 never overlap.
struct flock one_byte(short type, off_t byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

}  // namespace

RunState::RunState(std::string run_dir) : run_dir_(std::move(run_dir)) {}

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
        throw unreadable(e);
    }
}

runtime::UniqueFd RunState::open_lock(const std::string& path)
{
    try {
        return runtime::SafeFile::open(path, O_RDWR | O_CREAT);
    } catch (const std::exception& e) {
        throw ServiceError(EPERM, msg::lock_unopened + std::string(e.what()));
    }
}

bool RunState::try_lock(int fd, off_t byte)
{
    struct flock lock = one_byte(F_WRLCK, byte);
    // F_SETLK does not wait: a conflicting lock held by another process makes fcntl fail at once.
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

std::string RunState::read_status_text(const std::string& name) const
{
    runtime::UniqueFd fd = open_file(name, "status");
    if (!fd.valid())
        return "";
    try {
        return runtime::SafeFile::read_capped(fd.get(), max_status, folder(name) + "/status");
    } catch (const std::exception& e) {
        throw unreadable(e);
    }
}

pid_t RunState::holder(const std::string& name, off_t byte) const
{
    runtime::UniqueFd fd = open_file(name, "lock");
    if (!fd.valid())
        return 0;
    struct flock probe = one_byte(F_WRLCK, byte);
    // F_GETLK rewrites probe with a conflicting lock, or sets l_type to F_UNLCK when there is
    // none; a lock held by this same process does not conflict, and a failing fcntl also counts as
    // no holder.
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return probe.l_pid;
}

pid_t RunState::lock_holder(const std::string& name) const
{
    return holder(name, host_byte);
}

pid_t RunState::guard_holder(const std::string& name) const
{
    return holder(name, guard_byte);
}

ServiceStatus RunState::status(const std::string& name) const
{
    ServiceStatus status;
    status.host = lock_holder(name);
    // A missing status file gives "", so the extraction fails and the stream's state is false.
    std::istringstream in(read_status_text(name));
    int state = 0;
    pid_t reporter = 0;
    in >> state >> status.check_point >> reporter;
    // Without a lock holder the service reads as stopped, whatever the file says.
    if (status.host == 0)
        return status;
    // A host that holds the lock but has not reported yet is starting.
    status.state = ServiceState::start_pending;
    // Example: file "4 7 1234" with lock holder 1234 gives running; with holder 1240, or a file
    // that did not parse, the state stays start_pending.
    if (in && reporter == status.host)
        status.state = static_cast<ServiceState>(state);
    return status;
}

std::string RunState::status_text(ServiceState state, uint32_t check_point, pid_t host)
{
    // Example: running, check point 7, host 1234 gives "4 7 1234\n", which status() parses back.
    return std::to_string(static_cast<int>(state)) + " " + std::to_string(check_point) + " " +
           std::to_string(host) + "\n";
}

}  // namespace smgr
