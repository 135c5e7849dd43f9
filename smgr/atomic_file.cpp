/*
 * Writes small files so that a reader finds the old content or the new, never a part. Both writers
 * go through write_temporary, which fills and syncs a file beside the target; replace then renames
 * it over the target, create links it in only if the name is free. Each ends by syncing the folder
 * so the new name is durable.
 */
#include "smgr/atomic_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/errno_error.h"
#include "runtime/unique_fd.h"
#include "runtime/write_all.h"
#include "smgr/messages.h"
#include "smgr/service_error.h"

namespace fs = boost::filesystem;

namespace smgr {

void AtomicFile::sync_folder(const std::string& folder)
{
    runtime::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

std::string AtomicFile::write_temporary(const std::string& path, const std::string& text, mode_t mode)
{
    // The pid in the name keeps two processes apart, and the same folder keeps rename and link on
    // one filesystem.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid())
        throw ServiceError(runtime::errno_error(msg::cannot_create + temporary));
    ::fchmod(fd.get(), mode);  // whatever the umask left
    if (const int code = runtime::write_all(fd.get(), text))
        throw ServiceError(runtime::errno_error(msg::cannot_write + temporary, code));
    // The data must be on disk before any name points at it.
    if (::fsync(fd.get()) != 0)
        throw ServiceError(runtime::errno_error(msg::cannot_write + temporary));
    return temporary;
}

void AtomicFile::replace(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = write_temporary(path, text, mode);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept before unlink can overwrite it.
        const int code = errno;
        ::unlink(temporary.c_str());
        throw ServiceError(runtime::errno_error(msg::cannot_replace + path, code));
    }
    sync_folder(fs::path(path).parent_path().string());
}

bool AtomicFile::create(const std::string& path, const std::string& text, mode_t mode)
{
    const std::string temporary = write_temporary(path, text, mode);
    // Unlike rename, link fails with EEXIST when path exists, so create never overwrites.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int code = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && code == EEXIST)
        return false;
    if (linked != 0)
        throw ServiceError(runtime::errno_error(msg::cannot_create + path, code));
    sync_folder(fs::path(path).parent_path().string());
    return true;
}

void AtomicFile::make_folder(const std::string& folder)
{
    boost::system::error_code ec;
    // An existing folder is not an error for create_directories.
    fs::create_directories(folder, ec);
    if (ec)
        throw ServiceError(ec.value(), msg::cannot_create + folder + ": " + ec.message());
}

}  // namespace smgr
