/*
 * Wraps an error number as a std::system_error in the generic category, so code() compares with
 * std::errc values.
 */
#include "runtime/errno_error.h"

#include <cerrno>

namespace runtime {

std::system_error errno_error(const std::string& what)
{
    return errno_error(what, errno);
}

std::system_error errno_error(const std::string& what, int error)
{
    return std::system_error(error, std::generic_category(), what);
}

}  // namespace runtime
