#pragma once
// Command lines as they may be logged or shown: the value of every password
// option (-p followed by a double-quoted value, outside any quoting) replaced
// by a mask. Backslash escapes inside the quotes are honoured, so an escaped
// quote does not end the value.

#include <string>

namespace runtime {

std::string mask_password_option(const std::string& command_line, const std::string& mask);

}  // namespace runtime
