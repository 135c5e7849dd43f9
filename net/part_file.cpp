#include "net/part_file.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/errno_error.h"
#include "runtime/safe_file.h"

namespace net {

namespace {

// Claims of this process run one at a time, so that no other transfer finds
// a ".part" between its creation and its hold.
std::mutex& claim_mutex()
{
    static std::mutex the_mutex;
    return the_mutex;
}

}  // namespace

PartFile::PartFile(const std::string& target) : target_(target), path_(target + ".part")
{
    std::lock_guard<std::mutex> lock(claim_mutex());
    clear_stale();
    fd_ = runtime::UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd_.valid())
        throw runtime::errno_error("cannot create " + path_);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another process took it between the create and the hold.
        fd_.reset();
        throw Busy();
    }
}

PartFile::~PartFile()
{
    if (fd_.valid() && !renamed_)
        runtime::SafeFile::remove_if_same(path_, fd_.get());
}

void PartFile::clear_stale() const
{
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw runtime::errno_error("cannot look at " + path_);
    }
    if (S_ISREG(st.st_mode)) {
        runtime::UniqueFd held(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            throw Busy();
    }
    // Left over (or not a file at all): the name is cleared, never followed.
    if (::unlink(path_.c_str()) != 0 && errno == EISDIR)
        ::rmdir(path_.c_str());
    if (::lstat(path_.c_str(), &st) == 0)
        throw std::runtime_error("cannot clear " + path_ + ": something is left there");
}

runtime::UniqueFd PartFile::writer() const
{
    runtime::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        throw runtime::errno_error("cannot open " + path_);
    return copy;
}

void PartFile::rename_over_target()
{
    if (!runtime::SafeFile::same_file(path_, fd_.get()))
        throw std::runtime_error(path_ + " was replaced while it was received: not renamed");
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw runtime::errno_error("cannot rename " + path_ + " to " + target_);
    renamed_ = true;
}

}  // namespace net
