/*
 * The Config of a daemon program. It builds a program_options table from a caption and several
 * option groups, then parses argv into the keys configfile, mode, no-detach and debug_out, plus
 * whatever take_program_options adds. load runs the steps in a fixed order: command line, then the
 * INI merge, then defaults. The -d words map to mode numbers, and killpid maps to the number given
 * to the constructor.
 */
#include "runtime/daemon_config.h"

#include <iostream>
#include <sstream>
#include <utility>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "runtime/messages.h"

namespace runtime {

namespace po = boost::program_options;

DaemonConfig::DaemonConfig(const std::string& configfile, std::string program, int killpid_mode,
                           std::string title)
    : Config(configfile),
      program_(std::move(program)),
      title_(std::move(title)),
      killpid_mode_(killpid_mode)
{
    // An empty title makes the help texts use the program name instead.
    if (title_.empty())
        title_ = program_;
}

po::options_description DaemonConfig::caption() const
{
    // 80 is the line length of the help output and 40 the minimum width of its description column.
    return po::options_description(
        program_ +
            " [-c config_file][-d start | stop | status | killpid][-a remote_address]"
            "[-p remote_port][-e remote_command][-f local_file][-o remote_file]\n",
        80, 40);
}

po::options_description DaemonConfig::options() const
{
    // The order of these calls is the order in which the option groups appear in the help text.
    po::options_description options = caption();
    add_help_option(options);
    add_program_options(options);
    add_daemon_option(options);
    add_config_option(options);
    add_closing_options(options);
    return options;
}

std::string DaemonConfig::help() const
{
    std::ostringstream out;
    out << options();
    return out.str();
}

void DaemonConfig::add_help_option(po::options_description& options) const
{
    options.add_options()
        ("help,h", "Using this parameter will show this full detailed help message\n");
}

void DaemonConfig::add_daemon_option(po::options_description& options) const
{
    const std::string daemon_help =
        "start|stop|status|killpid\nThe switch is used to specify actions to be performed against "
        "the " + program_ + " Daemon.\nPossible options are:\nstart: this will start the " + program_ +
        " daemon process on Unix\nstop: the stop command will terminate the " + program_ +
        " daemon process\nstatus: the status command will provide the state of the " + program_ +
        " daemon process\nkillpid: removes pid of the " + program_ + " daemon process\n";
    options.add_options()("daemon,d", po::value<std::string>(), daemon_help.c_str());
}

void DaemonConfig::add_config_option(po::options_description& options) const
{
    const std::string config_help =
        "It is optional to specify configuration file if one is not present in the default "
        "location.\nThe default configuration file is located in VARNOCK_BASE/" + program_ +
        "/conf sub directory. The default configuration file is called " + program_ +
        ".conf\nExample: -c/usr/varnock/" + program_ + "/conf/" + program_ + ".conf\n";
    options.add_options()("config,c", po::value<std::string>(), config_help.c_str());
}

void DaemonConfig::add_closing_options(po::options_description& options) const
{
    const std::string version_help = "This will display the " + title_ + " Version\n";
    const std::string no_detach_help =
        "Run " + title_ + " interactive. Use this option if you do not want to run " + title_ +
        " as a background process in Unix. Setting this option is not recommended unless "
        "troubleshooting network connectivity.\n";
    options.add_options()
        ("version,V", version_help.c_str())
        ("verbose,v", "Show verbose output during file copy operations\n")
        ("debug,g",
         "Write log file contents to STDOUT instead.  Setting this option is not recommended "
         "unless troubleshooting network connectivity.\n")
        ("no-detach,i", no_detach_help.c_str());
}

int DaemonConfig::daemon_mode(const std::string& word) const
{
    // Any other word gives mode_none, which parse_command_line rejects with -1.
    if (word == "start")
        return mode_start;
    if (word == "status")
        return mode_status;
    if (word == "stop")
        return mode_stop;
    if (word == "killpid")
        return killpid_mode_;
    return mode_none;
}

int DaemonConfig::parse_command_line(int argc, char** argv)
{
    try {
        const po::options_description table = options();
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, table), vm);
        po::notify(vm);

        // With no options at all the help is printed, but parsing still goes on and answers 1.
        if (vm.count("help") || vm.empty()) {
            std::cout << table << "\n";
            std::cout.flush();
        }
        // -c replaces the configfile given to the constructor before load calls read_config.
        if (vm.count("config"))
            settings.put("configfile", vm["config"].as<std::string>());
        if (vm.count("daemon")) {
            const int mode = daemon_mode(vm["daemon"].as<std::string>());
            if (mode == mode_none) {
                std::cerr << runtime::msg::daemon_argument_invalid << std::endl;
                return -1;
            }
            // The mode is stored as a number; mode() reads it back, with mode_none when it is
            // absent.
            settings.put("mode", mode);
        }
        if (vm.count("no-detach"))
            settings.put("no-detach", 1);
        if (vm.count("debug"))
            settings.put("debug_out", "true");
        if (vm.count("repo"))
            settings.put("general.repo", vm["repo"].as<std::string>());
        // Program-specific values are taken after the common ones.
        take_program_options(vm);
        // --version prints the version and still answers 1.
        if (vm.count("version"))
            std::cout << version << std::endl;
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::error_prefix << e.what() << std::endl;
        return -1;
    }
    return 1;
}

bool DaemonConfig::load(int argc, char** argv)
{
    // g_config is set before parsing, so code that runs during parsing can already reach this
    // object.
    g_config = this;
    if (parse_command_line(argc, argv) == -1)
        return false;
    // Without -d, load succeeds without reading the INI file or applying defaults, as in a run
    // with only --help or --version.
    if (mode() == mode_none)
        return true;
    if (read_config() == -1) {
        std::cerr << runtime::msg::config_unreadable << std::endl;
        return false;
    }
    // Defaults come last, so they fill only keys that neither argv nor the file set.
    return apply_defaults() != -1;
}

int DaemonConfig::mode() const
{
    return settings.get<int>("mode", mode_none);
}

void DaemonConfig::apply_log_echo()
{
    // Echo stays off when debug_out is absent, which means -g was not given.
    logger.set_echo(settings.get<bool>("debug_out", false));
}

}  // namespace runtime
