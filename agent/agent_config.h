#pragma once
// zovagent's command line, defaults and table of command lines. The command
// line picks the mode ("mode": -1 none, 1 start, 2 status, 3 stop, 4 purge,
// 5 reset the repository, 6 remove the pid store object). Every key under
// "api." names a command that a console may ask the agent to run; its value
// is the command line after "general.workdir". The file's section "api" may
// change any row or add new ones.

#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"

namespace agent {

class AgentConfig : public Config {
public:
    static constexpr const char* default_config_file = "conf/zovagent.conf";
    static constexpr const char* version = "2.0.10.18545";

    // Longest time one push to a console may take, connection included.
    static constexpr const char* push_deadline_key = "general.push_deadline_ms";
    static constexpr const char* default_push_deadline_ms = "30000";

    enum Mode {
        mode_none = -1,
        mode_start = 1,
        mode_status = 2,
        mode_stop = 3,
        mode_purge = 4,
        mode_clear = 5,
        mode_killpid = 6,
    };

    explicit AgentConfig(const std::string& configfile = default_config_file);

    // 1 = go on, -1 = the command line cannot be used (message printed).
    int parse_command_line(int argc, char** argv) override;
    // Fills every unset key with its default, then requires
    // "general.passphrase" (-1 and a message when it is empty); sets the
    // log echo. 0 = go on.
    int apply_defaults() override;

    // "mode" as a number, mode_none when unset.
    int mode() const;

    // The built-in command table, in the order it is filled: key, command line.
    static const std::vector<std::pair<std::string, std::string>>& command_table();

    // The text that -h (or no option at all) prints.
    static std::string help_text();
};

}  // namespace agent
