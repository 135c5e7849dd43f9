#pragma once
// Opening files in folders that another account may write to (a run folder
// that a service's account owns, /tmp, a folder a client names). Such a path
// may hold a link to a file we must not touch, a FIFO that blocks an open or
// a read forever, a device that never ends, or a file of someone else. Every
// open here:
// - never follows a link at the last part of the path (unless the caller
//   asks for it: a file named in our own configuration may be a link);
// - never blocks in open (O_NONBLOCK, taken off again once the file is known
//   to be a regular one);
// - accepts only a regular file (fstat of what was opened, not of the path);
// and creating a file is exclusive: what we write to is always a file that we
// created ourselves.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "runtime/unique_fd.h"

namespace runtime {

class SafeFile {
public:
    // The path holds something that must not be opened (a link, a folder,
    // a FIFO or device, a file of another account, a file above a size cap).
    // what() says which, naming the path.
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    enum class Links { refuse, follow };

    // Opens an existing regular file with access (O_RDONLY, O_WRONLY or
    // O_RDWR, optionally with O_APPEND or O_CREAT and mode for a file that may
    // not exist yet). An invalid descriptor when nothing is at path (and
    // O_CREAT was not given); Refused for anything but a regular file;
    // std::system_error for any other failure.
    static UniqueFd open(const std::string& path, int access, Links links = Links::refuse, mode_t mode = 0644);

    // Creates path as a new file (O_CREAT | O_EXCL | O_NOFOLLOW), open for
    // writing. A regular file already at path that belongs to this process's
    // own account (left over by an earlier run) is removed first; anything
    // else there (a link, a folder, a file of another account, a FIFO) is
    // Refused.
    static UniqueFd create_new(const std::string& path, mode_t mode = 0644);

    // Everything fd holds from its current offset on; Refused (naming path)
    // as soon as that is more than cap bytes.
    static std::string read_capped(int fd, std::size_t cap, const std::string& path);

    // True while path names the very file that fd has open (same device and
    // inode; a link at path is never that file).
    static bool same_file(const std::string& path, int fd);

    // Removes path when it still names the file that fd has open; false when
    // it names something else (or nothing) and was left alone.
    static bool remove_if_same(const std::string& path, int fd);

    // Why the entry at path may not be opened: "" for a regular file,
    // otherwise the reason ("is a symbolic link", "is a folder", ...).
    static std::string kind_problem(mode_t mode);
};

}  // namespace runtime
