/*
 * Writes a command's JSON text to a new file named by 16 random hexadecimal digits plus ".json"
 * under tmpdir, and removes that file on destruction until release hands the path over. The
 * constructor creates the file exclusively, so an existing name or symlink is never reused, and it
 * retries on a name collision. is_temp_name accepts exactly the name shape the constructor
 * produces, and remove_left_over uses it to clear such files at start-up.
 */
#include "agent/temp_json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/random_hex.h"
#include "runtime/unique_fd.h"
#include "runtime/write_all.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

constexpr std::size_t hex_digits = 16;
const std::string suffix = ".json";

[[noreturn]] void fail(int error)
{
    throw std::runtime_error(std::strerror(error));
}

}  // namespace

TempJsonFile::TempJsonFile(const std::string& tmpdir, const std::string& text)
{
    // A fresh installation has no tmpdir yet; make it private like its files.
    std::error_code ignored;
    if (fs::create_directories(tmpdir, ignored))
        fs::permissions(tmpdir, fs::perms::owner_all, ignored);
    // Only EEXIST, a collision with an existing name, leads to another try; after four collisions
    // the constructor throws as for EEXIST.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string name = runtime::RandomHex::make(hex_digits, "no random bytes for a temporary file name");
        const std::string path = fs::absolute(tmpdir + "/" + name + suffix).string();
        // O_EXCL with O_NOFOLLOW refuses any existing entry, symlink included; mode 0600 keeps the
        // file to this account.
        runtime::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            fail(errno);
        }
        // path_ is set before writing so that a failed write can still find and remove the file
        // through release.
        path_ = path;
        int error = runtime::write_all(fd.get(), text);
        // A close error is reported only when the write itself succeeded, so the first failure is
        // the one thrown.
        if (fd.close() != 0 && error == 0)
            error = errno;
        if (error != 0) {
            // Removed here because a throwing constructor runs no destructor; release also empties
            // path_.
            std::remove(release().c_str());
            fail(error);
        }
        return;
    }
    fail(EEXIST);
}

TempJsonFile::~TempJsonFile()
{
    if (!path_.empty())
        std::remove(path_.c_str());
}

std::string TempJsonFile::release()
{
    return std::exchange(path_, std::string());
}

bool TempJsonFile::is_temp_name(const std::string& name)
{
    // Example: "0123456789abcdef.json" has 16 + 5 = 21 characters and passes; an uppercase digit
    // or another length fails.
    if (name.size() != hex_digits + suffix.size() || name.compare(hex_digits, suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = 0; i < hex_digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

int TempJsonFile::remove_left_over(const std::string& tmpdir)
{
    std::error_code ec;
    fs::directory_iterator it(tmpdir, ec);
    if (ec)
        return 0;
    int removed = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path& path = it->path();
        // is_regular_file follows symlinks, so is_symlink is checked as well: a symlink with a
        // matching name is passed by.
        if (!is_temp_name(path.filename().string()) || !it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        if (fs::remove(path, ec))
            ++removed;
    }
    return removed;
}

}  // namespace agent
