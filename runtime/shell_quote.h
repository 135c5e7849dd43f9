#pragma once
// Quoting for /bin/sh.

#include <string>

namespace runtime {

// text inside single quotes: one word, taken literally by the shell.
std::string shell_quote(const std::string& text);

}  // namespace runtime
