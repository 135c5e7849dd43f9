#pragma once
// Failure of one zovctl call, carrying the exit code the call ends with.

#include <stdexcept>
#include <string>

namespace standby {

class ToolError : public std::runtime_error {
public:
    // Exit codes of the tool; 0 is success.
    static constexpr int kUsage = 1;        // the command line cannot be used
    static constexpr int kFailed = 2;       // the operation could not be done
    static constexpr int kInjected = 3;     // failure asked for through ZOVCTL_FAIL
    static constexpr int kGateTimeout = 4;  // the gate file stayed too long

    // plain: the message goes out as a plain line, never as an error block.
    ToolError(int exit_code, const std::string& message, bool plain = false)
        : std::runtime_error(message), exit_code_(exit_code), plain_(plain) {}

    int exit_code() const { return exit_code_; }
    bool plain() const { return plain_; }

private:
    int exit_code_;
    bool plain_;
};

}  // namespace standby
