/*
 * Opens the file through SafeFile following links, then reads it with a cap; any std::exception
 * becomes an empty string except Refused.
 */
#include "runtime/read_whole_file.h"

#include <fcntl.h>

#include "runtime/safe_file.h"

namespace runtime {

std::string read_whole_file(const std::string& path, std::size_t max_bytes)
{
    UniqueFd fd;
    try {
        fd = SafeFile::open(path, O_RDONLY, SafeFile::Links::follow);
    } catch (const std::exception&) {
        return "";
    }
    if (!fd.valid())
        return "";
    try {
        return SafeFile::read_capped(fd.get(), max_bytes, path);
    } catch (const SafeFile::Refused&) {
        throw;
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace runtime
