/*
 * Creates a missing database file owner-only, then opens it with SQLiteCpp.
 */
#include "runtime/private_db_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/unique_fd.h"

namespace runtime {

const std::string& prepare_private_db_file(const std::string& path)
{
    if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0)
        return path;
    // O_EXCL fails on any existing name, so an existing file's mode is never changed and that
    // failure is left for SQLite to report.
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid())
        (void)::fchmod(fd.get(), 0600);  // exactly 0600 whatever the umask
    return path;
}

SQLite::Database open_private_db(const std::string& path)
{
    return SQLite::Database(prepare_private_db_file(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                            private_db_busy_timeout_ms);
}

}  // namespace runtime
