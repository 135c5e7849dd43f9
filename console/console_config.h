#pragma once
// zovserver's command line and defaults. The command line picks the mode
// ("mode": -1 none, 1 run, 2 status, 3 stop, 4 reset the admin password,
// 5 reset the repository, 6 purge, 7 remove the pid store object).

#include <string>

#include "runtime/daemon_config.h"

namespace console {

class ConsoleConfig : public runtime::DaemonConfig {
public:
    static constexpr const char* default_config_file = "conf/zovserver.conf";

    // Besides mode_none, mode_status and mode_stop.
    static constexpr int mode_run = mode_start;
    enum Mode {
        mode_reset_admin = 4,
        mode_clear = 5,
        mode_purge = 6,
        mode_killpid = 7,
    };

    explicit ConsoleConfig(const std::string& configfile = default_config_file);

    // Fills every unset key with its default; sets the log echo. Returns 0.
    int apply_defaults() override;

protected:
    void add_program_options(boost::program_options::options_description& options) const override;
    void take_program_options(const boost::program_options::variables_map& vm) override;
};

}  // namespace console
