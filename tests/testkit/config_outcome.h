#pragma once
// A program's settings object put through its command line or its
// defaults the way main does, with what it printed caught, for the option
// tests of each program.

#include <string>
#include <utility>
#include <vector>

namespace runtime { class Config; class DaemonConfig; }

namespace testkit {

struct ConfigOutcome {
    int result = 0;     // what the step returned
    std::string out;    // what it printed on standard output
    std::string err;    // and on standard error
};

// config.parse_command_line with program as the first argument, then args.
ConfigOutcome parse_command_line(runtime::Config& config, const std::string& program, std::vector<std::string> args);

// config.apply_defaults.
ConfigOutcome apply_defaults(runtime::Config& config);

// config's settings as the text of a configuration file: the keys outside
// any section first, then each section, every key in the order it was set.
std::string settings_text(const runtime::Config& config);

// A command line and the "mode" and settings it should leave.
struct CommandLineCase {
    std::vector<std::string> args;
    int mode;  // -1 = unset
    std::vector<std::pair<std::string, std::string>> settings;
};

// parse_command_line of c.args into config: "" when it went on (1) with
// nothing on standard error and left c.mode and every setting of c,
// otherwise a line for each thing that differs.
std::string command_line_mismatch(runtime::DaemonConfig& config, const std::string& program, const CommandLineCase& c);

}  // namespace testkit
