#pragma once
// Settings of zovsmgr: its option table, the defaults with the table of known
// services and the QCF naming rule, and the mode numbers main dispatches on.

#include <string>

#include "runtime/config.h"

namespace boost::program_options { class variables_map; }

namespace smgr {

class SmgrConfig : public runtime::Config {
public:
    static constexpr int mode_none = -1;
    static constexpr int mode_usercheck = 1;
    static constexpr int mode_run = 2;
    static constexpr int mode_install = 3;
    static constexpr int mode_uninstall = 4;
    static constexpr int mode_start = 5;
    static constexpr int mode_stop = 6;
    static constexpr int mode_status = 7;

    static constexpr const char* version = "2.0.10.18545";
    // Where the password comes from when --password is not given, so that it
    // never has to stand on a command line other users can read.
    static constexpr const char* password_variable = "ZOVSMGR_PASSWORD";

    SmgrConfig();

    // 1 go on, -1 end with status 1 (reason printed, when there is one).
    int parse_command_line(int argc, char** argv) override;
    // 0 go on, -1 end with status 1. Fills only keys that are still unset.
    int apply_defaults() override;

    // "mode" as a number, mode_none when unset.
    int mode() const;

    // True for names usable as a service name or a QCF: a letter or digit,
    // then at most 63 letters, digits, '_', '.' or '-'.
    static bool valid_name(const std::string& name);

    // The help listing.
    static std::string help();

private:
    // Stores "account" and "password" for install and usercheck; false
    // (message printed) when either cannot be had.
    bool take_account(const std::string& account, const char* password);
    // The steps of parse_command_line once the options are read: each stores
    // what its options ask for; false (message printed) to end with -1.
    bool take_options(const boost::program_options::variables_map& vm);
    bool take_install(const boost::program_options::variables_map& vm);
    void take_service_modes(const boost::program_options::variables_map& vm);
    // take_account with --account (which must be given) and --password.
    bool need_account(const boost::program_options::variables_map& vm);
    void fill_known_service(const std::string& name);
    int apply_qcf_rule();
};

}  // namespace smgr
