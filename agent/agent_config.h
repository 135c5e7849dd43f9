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

#include "runtime/daemon_config.h"

namespace agent {

class AgentConfig : public runtime::DaemonConfig {
public:
    static constexpr const char* default_config_file = "conf/zovagent.conf";

    // Longest time one push to a console may take, connection included.
    static constexpr const char* push_deadline_key = "general.push_deadline_ms";
    static constexpr const char* default_push_deadline_ms = "30000";

    // Besides mode_none, mode_start, mode_status and mode_stop.
    enum Mode {
        mode_purge = 4,
        mode_clear = 5,
        mode_killpid = 6,
    };

    explicit AgentConfig(const std::string& configfile = default_config_file);

    // Fills every unset key with its default, then requires
    // "general.passphrase" (-1 and a message when it is empty); sets the
    // log echo. 0 = go on.
    int apply_defaults() override;

    // The built-in command table, in the order it is filled: key, command line.
    static const std::vector<std::pair<std::string, std::string>>& command_table();

    // The text that -h (or no option at all) prints.
    static std::string help_text();

protected:
    void add_program_options(boost::program_options::options_description& options) const override;
    void take_program_options(const boost::program_options::variables_map& vm) override;
};

}  // namespace agent
