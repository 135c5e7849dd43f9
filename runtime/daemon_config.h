#pragma once
// The command line every daemon program (zovserver, zovagent) shares: the
// frame of its option table (caption, -h first; -d, -c, -V, -v, -g and -i
// last), the switches they read alike, help and version printing, and the
// number in "mode" that tells main what to do. A program adds its own
// options between the two ends and reads its own switches.

#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "runtime/config.h"

namespace runtime {

class DaemonConfig : public Config {
public:
    // The modes every daemon numbers alike; each program numbers the rest,
    // "killpid" among them.
    static constexpr int mode_none = -1;
    static constexpr int mode_start = 1;
    static constexpr int mode_status = 2;
    static constexpr int mode_stop = 3;

    // The release of every daemon, printed by -V and kept in "ver".
    static constexpr const char* version = "2.0.10.18545";

    // program names the daemon in the help texts ("zovagent"); title, when
    // not empty, replaces it in the texts of -V and -i ("Zovnet").
    DaemonConfig(const std::string& configfile, std::string program, int killpid_mode,
                 std::string title = "");

    // Prints the help when asked for or when no option is given (and goes
    // on), reads -c, -d, -i, -g and -r, then the program's own switches, and
    // prints the version last when asked for. 1 = go on, -1 = the command
    // line cannot be used (message printed).
    int parse_command_line(int argc, char** argv) override;

    // main's settings step: makes this the process's g_config, reads the
    // command line and, when it names a mode, the INI file and the defaults.
    // False when the program is to end with status 1 (reason printed).
    bool load(int argc, char** argv);

    // "mode" as a number, mode_none when unset.
    int mode() const;
    // The program's number for -d killpid.
    int killpid_mode() const { return killpid_mode_; }

    // The text that -h (or no option at all) prints.
    std::string help() const;

protected:
    // The whole option table: the caption, -h, the program's own options,
    // then -d, -c and the closing options. A program that lists its options
    // in another order builds the table from the pieces below.
    virtual boost::program_options::options_description options() const;

    boost::program_options::options_description caption() const;
    void add_help_option(boost::program_options::options_description& options) const;
    void add_daemon_option(boost::program_options::options_description& options) const;
    void add_config_option(boost::program_options::options_description& options) const;
    // -V, -v, -g and -i.
    void add_closing_options(boost::program_options::options_description& options) const;

    // Adds the program's own options, which the help lists after -h and
    // before the options every daemon has.
    virtual void add_program_options(boost::program_options::options_description& options) const = 0;
    // Reads the program's own switches; runs after the shared ones.
    virtual void take_program_options(const boost::program_options::variables_map& vm) = 0;

    // Sets the log echo from "debug_out" (-g).
    void apply_log_echo();

private:
    int daemon_mode(const std::string& word) const;

    std::string program_;
    std::string title_;
    int killpid_mode_;
};

}  // namespace runtime
