/*
 * Opens, creates, reads and removes files at paths that another account may change, and accepts
 * only regular files. open() and create_new() return a UniqueFd. They throw Refused, built by
 * refused(), for a wrong kind of entry found by kind_problem(), and std::system_error, built by
 * os_failure(), for any other failure. read_capped() reads a descriptor to its end under a size
 * cap. remove_if_same() unlinks a path only after same_file() matches it to the descriptor by
 * device and inode.
 */
#include "runtime/safe_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runtime {

namespace {

// Wraps an errno value as std::system_error in the generic category, so its code compares equal to
// the matching std::errc value.
std::system_error os_failure(int error, const std::string& what)
{
    return std::system_error(error, std::generic_category(), what);
}

// what() reads as path, problem and ": refused", e.g. "/tmp/x is a folder: refused".
SafeFile::Refused refused(const std::string& path, const std::string& problem)
{
    return SafeFile::Refused(path + " " + problem + ": refused");
}

}  // namespace

std::string SafeFile::kind_problem(mode_t mode)
{
    // A regular file is tested first and gives the empty string; a kind not listed below gets the
    // generic reason.
    if (S_ISREG(mode))
        return "";
    if (S_ISLNK(mode))
        return "is a symbolic link";
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISFIFO(mode))
        return "is a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device";
    if (S_ISSOCK(mode))
        return "is a socket";
    return "is not a regular file";
}

UniqueFd SafeFile::open(const std::string& path, int access, Links links, mode_t mode)
{
    // O_NONBLOCK keeps the open of a FIFO or device from waiting; O_CLOEXEC keeps the descriptor
    // out of programs this process later executes.
    int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd.valid()) {
        // errno is saved at once, before any later call can change it.
        const int error = errno;
        // A missing file is an ordinary outcome only without O_CREAT; it gives the invalid
        // descriptor rather than an exception.
        if (error == ENOENT && !(access & O_CREAT))
            return fd;
        // With O_NOFOLLOW, a link at the last part of the path makes open fail with ELOOP.
        if (error == ELOOP && links == Links::refuse)
            throw refused(path, "is a symbolic link");
        if (error == EISDIR)
            throw refused(path, "is a folder");
        if (error == ENXIO)   // a FIFO without a reader, a socket
            throw refused(path, "is not a regular file");
        throw os_failure(error, "cannot open " + path);
    }
    // The kind is checked on what was opened, so an entry swapped in at path after the open makes
    // no difference.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw os_failure(errno, "cannot look at " + path);
    const std::string problem = kind_problem(st.st_mode);
    if (!problem.empty())
        throw refused(path, problem);
    // Once the file is known to be regular, blocking mode is restored, so later reads and writes
    // wait as usual.
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
        throw os_failure(errno, "cannot set up " + path);
    return fd;
}

UniqueFd SafeFile::create_new(const std::string& path, mode_t mode)
{
    struct stat st;
    // lstat does not follow a link, so a link at path shows up as a link and is refused.
    if (::lstat(path.c_str(), &st) == 0) {
        const std::string problem = kind_problem(st.st_mode);
        if (!problem.empty())
            throw refused(path, problem);
        // A regular file of another account is refused rather than removed.
        if (st.st_uid != ::geteuid())
            throw refused(path, "belongs to another account");
        // Ours, left over: gone before the exclusive create below, which
        // fails should anything be put in its place meanwhile.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw os_failure(errno, "cannot remove " + path);
    } else if (errno != ENOENT) {
        throw os_failure(errno, "cannot look at " + path);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd.valid()) {
        const int error = errno;
        // With O_EXCL and O_NOFOLLOW, anything at path after the unlink, a link included, makes
        // the create fail with EEXIST.
        if (error == EEXIST)
            throw refused(path, "was put there by someone else while it was being created");
        throw os_failure(error, "cannot create " + path);
    }
    return fd;
}

std::string SafeFile::read_capped(int fd, std::size_t cap, const std::string& path)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return out;
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR)
                continue;
            throw os_failure(errno, "cannot read " + path);
        }
        // out never exceeds cap, so the subtraction cannot wrap; with cap 100 and 90 bytes read, a
        // read of 11 more bytes is refused before it is appended.
        if (static_cast<std::size_t>(n) > cap - out.size())
            throw refused(path, "is larger than " + std::to_string(cap) + " bytes");
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool SafeFile::same_file(const std::string& path, int fd)
{
    struct stat at_path, opened;
    // Requiring a regular file on the lstat result means a link at path never matches, even one
    // pointing at the open file.
    return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &opened) == 0 &&
           S_ISREG(at_path.st_mode) && at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
}

bool SafeFile::remove_if_same(const std::string& path, int fd)
{
    if (!same_file(path, fd))
        return false;
    // Also false when the unlink itself fails.
    return ::unlink(path.c_str()) == 0;
}

}  // namespace runtime
