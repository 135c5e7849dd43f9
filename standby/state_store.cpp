/*
 * Keeps each QCF as one JSON file in a qcf folder, under either this host's state folder or a
 * shared folder, and shows a host only the QCFs whose source or destination names it. Every name
 * passes valid_name before a path is formed from it. Reads go through read_qcf, which turns a
 * missing file or unreadable JSON into ToolError, and writes go through write_atomically. lock()
 * flocks a .lock file beside the qcf folder, and the returned Lock is held around a
 * read-change-write so that calls on the same root run one after another.
 */
#include "standby/state_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/errno_error.h"
#include "runtime/program_folder.h"
#include "standby/tool_error.h"

namespace fs = boost::filesystem;

namespace standby {

StateStore::Lock::Lock(const std::string& path)
{
    // O_CREAT means the lock file need not exist beforehand. O_CLOEXEC closes the descriptor, and
    // with it the lock, in programs started through exec.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw runtime::errno_error("cannot open " + path);
    // flock waits while any other descriptor holds the lock. A signal can end that wait with
    // EINTR, so the call is retried; any other error closes the descriptor before throwing.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd_);
            throw runtime::errno_error("cannot lock " + path, e);
        }
    }
}

StateStore::Lock::~Lock()
{
    ::close(fd_);  // closing the descriptor releases the lock
}

// The members initialize in declaration order, so folder_ is already absolute when qcf_root_ reads
// it. With no shared folder, host_ stays empty whatever host was passed, and known_here then
// accepts every QCF.
StateStore::StateStore(const std::string& folder, const std::string& shared, const std::string& host)
    : folder_(fs::absolute(folder).string()),
      qcf_root_(shared.empty() ? folder_ : fs::absolute(shared).string()),
      host_(shared.empty() ? "" : host)
{
    fs::create_directories(qcf_root_ + "/qcf");
    fs::create_directories(support_folder());
}

std::string StateStore::default_folder()
{
    // An empty ZOVCTL_STATE_DIR counts as unset and falls back to the state folder beside the
    // executable.
    const char* env = std::getenv("ZOVCTL_STATE_DIR");
    if (env && *env)
        return env;
    return runtime::executable_folder() + "/state";
}

std::string StateStore::shared_folder()
{
    // Unlike default_folder, an empty value is returned as is, and the constructor reads it as
    // nothing shared.
    const char* env = std::getenv("ZOVCTL_SHARED_DIR");
    return env ? env : "";
}

bool StateStore::valid_name(const std::string& name)
{
    // No '/' is allowed and no name may start with '.', so a name can never be ".", "..", the
    // .lock file, or a path outside the qcf folder. For example, "../../etc/passwd" fails on its
    // first character.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

StateStore::Lock StateStore::lock() const
{
    // The lock file sits in qcf_root_, so hosts on a shared folder all lock the same file.
    return Lock(qcf_root_ + "/.lock");
}

std::string StateStore::qcf_path(const std::string& name) const
{
    if (!valid_name(name))
        throw ToolError(ToolError::kFailed, "Invalid QCF name '" + name +
                                                "': use letters, digits, '_', '-' and '.' only");
    // For example, "alpha" under root /s gives /s/qcf/alpha.json.
    return qcf_root_ + "/qcf/" + name + ".json";
}

std::vector<JsonValue> StateStore::list_qcfs() const
{
    std::vector<std::string> names;
    // Temporary files from write_atomically, such as alpha.json.tmp1234, have the extension
    // ".tmp1234" and are skipped.
    for (const auto& entry : fs::directory_iterator(qcf_root_ + "/qcf")) {
        const fs::path& p = entry.path();
        if (p.extension() == ".json" && valid_name(p.stem().string()))
            names.push_back(p.stem().string());
    }
    // Directory order is unspecified, so the names are sorted here.
    std::sort(names.begin(), names.end());
    std::vector<JsonValue> out;
    for (const auto& n : names) {
        // A file that no longer parses also lands in the catch, so one damaged QCF is left out of
        // the list instead of failing it.
        try {
            JsonValue qcf = read_qcf(n);
            if (known_here(qcf))
                out.push_back(std::move(qcf));
        } catch (const ToolError&) {
            // removed by another call meanwhile
        }
    }
    return out;
}

bool StateStore::exists(const std::string& name) const
{
    // An invalid name throws from qcf_path rather than returning false.
    return fs::exists(qcf_path(name));
}

bool StateStore::known_here(const JsonValue& qcf) const
{
    if (host_.empty())
        return true;
    // Lengths are compared first, then each byte case-insensitively. Each byte goes through
    // unsigned char so that tolower never gets a negative value. For example, "HOSTB" matches
    // "hostB".
    const auto same = [this](const std::string& other) {
        return other.size() == host_.size() &&
               std::equal(other.begin(), other.end(), host_.begin(), [](unsigned char a, unsigned char b) {
                   return std::tolower(a) == std::tolower(b);
               });
    };
    return same(qcf.text("source")) || same(qcf.text("destination"));
}

JsonValue StateStore::load_qcf(const std::string& name) const
{
    JsonValue qcf = read_qcf(name);
    // A QCF that names other hosts gets the same message as a missing file.
    if (!known_here(qcf))
        throw ToolError(ToolError::kFailed, "QCF " + name + " not found");
    return qcf;
}

JsonValue StateStore::read_qcf(const std::string& name) const
{
    std::string path = qcf_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ToolError(ToolError::kFailed, "QCF " + name + " not found");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // Any std::exception from parsing becomes a ToolError that names the QCF.
        return JsonValue::parse(text.str());
    } catch (const std::exception& e) {
        throw ToolError(ToolError::kFailed, "QCF " + name + " is damaged: " + e.what());
    }
}

void StateStore::save_qcf(const JsonValue& qcf) const
{
    // The file name comes from the QCF's own "qcf" member, so qcf_path rejects a bad member before
    // anything is written.
    write_atomically(qcf_path(qcf.text("qcf")), qcf.dump() + "\n");
}

bool StateStore::remove_qcf(const std::string& name) const
{
    const std::string path = qcf_path(name);
    if (!fs::exists(path))
        return false;
    try {
        // On a shared folder, a QCF of other hosts is left in place and reported as false, like a
        // missing one. A damaged file cannot be checked and is removed.
        if (!known_here(read_qcf(name)))
            return false;
    } catch (const ToolError&) {
        // damaged: removable all the same
    }
    // fs::remove returns false if the file vanished after the check above.
    return fs::remove(path);
}

void StateStore::write_atomically(const std::string& path, const std::string& content)
{
    // The PID suffix keeps the temporary names of concurrent processes apart. Writing beside the
    // target keeps the rename within one filesystem.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        // A failed open or write throws here, before the rename, so the target keeps its old
        // content.
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    // rename replaces an existing target in one step, so readers see either the old file or the
    // new one.
    fs::rename(tmp, path);
}

}  // namespace standby
