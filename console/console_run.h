#pragma once
// The identity of this run of the console: a random value made once per
// process and sent with every reply, so that a browser page can tell a
// session ended by a restart of the console (the value changed) from one
// ended otherwise. It is no credential and is derived from none.

#include <string>

namespace console {

class ConsoleRun {
public:
    static constexpr const char* header = "X-zovserver-run";

    // 16 lower-case hexadecimal digits, the same for the whole process.
    // Throws std::runtime_error when no random bytes can be had.
    static const std::string& id();

    // The reply header line: header, ": ", id(), CR LF.
    static const std::string& header_line();
};

}  // namespace console
