#pragma once
// zovnet's command line and defaults. The command line picks the mode
// ("mode": -1 none, 1 start the daemon, 2 status, 3 stop, 4 send a file,
// 5 run a remote command, 6 remove the pid store object, 7 speed test); a
// later option wins, in the order -d, -t, -e, -f, and -V does nothing but
// print the version. The client modes need "general.remote_address" and
// "general.remote_port"; every mode that reads the settings needs
// "general.passphrase".

#include <string>

#include "runtime/daemon_config.h"

namespace net {

class NetConfig : public runtime::DaemonConfig {
public:
    static constexpr const char* default_config_file = "conf/zovnetd.conf";
    static constexpr const char* log_file = "zovnetd.log";

    // Besides mode_none, mode_start, mode_status and mode_stop.
    enum Mode {
        mode_file = 4,
        mode_command = 5,
        mode_killpid = 6,
        mode_test = 7,
    };

    // Keys that the issue of a transfer reads besides the ones of the table.
    static constexpr const char* buffer_size_key = "general.buffer_size";
    static constexpr const char* sleep_key = "general.sleep";
    // Whether a received file and its folder are synced to disk at the end.
    static constexpr const char* fsync_key = "general.fsync";
    // Seconds a transfer waits for a silent peer before it gives up.
    static constexpr const char* data_timeout_key = "general.data_timeout_s";

    // Bounds of "general.buffer_size": the largest block of a transfer and
    // the output chunk of a remote command.
    static constexpr unsigned long long min_buffer_size = 4096;
    static constexpr unsigned long long max_buffer_size = 64ULL << 20;

    explicit NetConfig(const std::string& configfile = default_config_file);

    // Reads the command line; -t without both --client-file and
    // --server-file ends it without a message. 1 = go on, -1 = stop.
    int parse_command_line(int argc, char** argv) override;

    // Fills every unset key with its default; then requires a passphrase,
    // a remote address and port in the client modes, and transfer settings
    // within their bounds (-1 and a message naming the setting otherwise);
    // sets the log echo. 0 = go on.
    int apply_defaults() override;

    // True for the modes that connect to another daemon (4, 5, 7).
    static bool is_client_mode(int mode);

    // The text that -h (or no option at all) prints.
    static std::string help_text();

protected:
    boost::program_options::options_description options() const override;
    // -a, -p, -e, -f and -o.
    void add_program_options(boost::program_options::options_description& options) const override;
    void take_program_options(const boost::program_options::variables_map& vm) override;

private:
    // -z, -t, --client-file and --server-file.
    static void add_transfer_options(boost::program_options::options_description& options);
    // The message for a transfer setting out of bounds, "" when all are good.
    std::string transfer_setting_error() const;

    bool test_files_missing_ = false;
};

}  // namespace net
