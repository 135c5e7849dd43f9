#pragma once
// A program's settings object put through its command line or its
// defaults the way main does, with what it printed caught, for the option
// tests of each program.

#include <string>
#include <vector>

class Config;

namespace testkit {

struct ConfigOutcome {
    int result = 0;     // what the step returned
    std::string out;    // what it printed on standard output
    std::string err;    // and on standard error
};

// config.parse_command_line with program as the first argument, then args.
ConfigOutcome parse_command_line(Config& config, const std::string& program, std::vector<std::string> args);

// config.apply_defaults.
ConfigOutcome apply_defaults(Config& config);

}  // namespace testkit
