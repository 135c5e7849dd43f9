#pragma once
// A failed system call as an exception.

#include <string>
#include <system_error>

namespace runtime {

// what() reads "WHAT: REASON", REASON the text of the error number (as
// strerror gives it); code() holds the number. The first form takes the
// number from errno, read after what has been built.
std::system_error errno_error(const std::string& what);
std::system_error errno_error(const std::string& what, int error);

}  // namespace runtime
