#pragma once
// Start-up steps every program takes before anything else.

#include <string>

namespace runtime {

// Folder of the running executable (from /proc/self/exe).
std::string executable_folder();

// Makes the executable's folder the current folder; throws on failure.
void enter_executable_folder();

// Ignores SIGPIPE so a peer that goes away ends a write with an error.
void ignore_sigpipe();

}  // namespace runtime
