/*
 * Opens a file for "get-file" only after two checks against the canonical root. The first resolves
 * the name itself; the second uses the path the kernel reports for the opened descriptor. refused_
 * starts true and is cleared only when the name passes the first check and either cannot be opened
 * or passes the second. Size and descriptor are set only for a regular file that passes both.
 */
#include "agent/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/path_inside.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

// True when the words of name, made absolute, lie under root.
bool named_inside(const fs::path& root, const std::string& name)
{
    std::error_code ec;
    // weakly_canonical resolves the existing part of the path, including links and "..", and
    // normalises the rest before the prefix test.
    const fs::path asked = fs::weakly_canonical(fs::absolute(name, ec), ec);
    return !ec && runtime::path_inside(root, asked);
}

// True when the file open on fd lies under root by its real path.
bool opened_inside(const fs::path& root, int fd)
{
    std::error_code ec;
    // On Linux, reading this /proc link gives the real path of the open file, whatever the name
    // pointed to when it was checked.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && runtime::path_inside(root, real);
}

}  // namespace

DownloadFile DownloadFile::open(const std::string& name, const std::string& root)
{
    DownloadFile out;
    // An embedded NUL would cut the name seen by open short of the name that was checked.
    if (name.empty() || root.empty() || name.find('\0') != std::string::npos)
        return out;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec || !named_inside(canonical_root, name))
        return out;
    // O_NONBLOCK keeps a FIFO from blocking the open before fstat rejects it, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    runtime::UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        // The name passed the root check but cannot be opened: it is not refused and holds no
        // file.
        out.refused_ = false;
        return out;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !opened_inside(canonical_root, file.get()))
        return out;
    out.refused_ = false;
    out.size_ = static_cast<uint64_t>(status.st_size);
    out.fd_ = std::move(file);
    return out;
}

ssize_t DownloadFile::read_full(char* out, std::size_t size) const
{
    std::size_t got = 0;
    while (got < size) {
        // Reads until size bytes arrive or the end of the file is reached, retrying a read that a
        // signal interrupted. Bytes already read are dropped when a later read fails with -1.
        const ssize_t n = ::read(fd_.get(), out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace agent
