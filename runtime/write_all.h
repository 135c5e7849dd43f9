#pragma once
// Writing a whole text to a descriptor, whatever the size of each write.

#include <string_view>

namespace runtime {

// Writes all of text to fd, again after an interruption; 0 when it is all
// written, otherwise errno of the failed write, or ENOSPC for a write that
// wrote nothing.
int write_all(int fd, std::string_view text);

}  // namespace runtime
