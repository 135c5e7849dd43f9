/*
 * Sets zovserver's command-line options and defaults on top of runtime::DaemonConfig.
 * add_program_options declares the options, and take_program_options copies those that were given
 * into the settings, choosing the mode as it goes. apply_defaults then fills each key that is
 * still unset from the defaults table, in table order. A value from the configuration file or the
 * command line therefore wins over its default.
 */
#include "console/console_config.h"

#include <utility>

#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

namespace console {

namespace {

// Defaults in the order they are applied; a key is filled only when empty.
const std::pair<const char*, const char*> defaults[] = {
    {"general.default_www_file", "index.html"},
    {"general.repo", "conf/zovserver.db"},
    {"general.logdir", "log"},
    {"general.www", "none"},
    {"general.rotation_size", "104857600"},
    {"general.max_logs", "9"},
    {"general.debug", "0"},
    {"general.listener_address", "0.0.0.0"},
    {"general.listener_port", "4433"},
    {"general.cert", "internal"},
    // No key password is built in: the installation supplies it.
    {"general.certkey", ""},
    {"general.prikey", "internal"},
    {"general.ca", "internal"},
    {"general.session_timeout", "60"},
    {"general.autopurge", "100"},
    {"mode", "-1"},
    {"pid", "0"},
    {"no-detach", "0"},
    {"debug_out", "false"},
    {"ver", ConsoleConfig::version},
    {"mime.eot", "application/vnd.ms-fontobject"},
    {"mime.otf", "application/font-sfnt"},
    {"mime.ttf", "application/font-sfnt"},
    {"mime.woff", "application/font-woff"},
    {"mime.woff2", "font/woff2"},
    {"mime.svg", "image/svg+xml"},
    {"mime.html", "text/html"},
    {"mime.css", "text/css"},
    {"mime.xml", "text/xml"},
    {"mime.jpg", "image/jpeg"},
    {"mime.png", "image/png"},
    {"mime.gif", "image/gif"},
    {"mime.js", "application/x-javascript"},
    {"mime.ico", "image/x-icon"},
    {"mime.tar", "application/x-tar"},
    {"mime.trc", "text/plain"},
};

const char* const program = "zovserver";

}  // namespace

ConsoleConfig::ConsoleConfig(const std::string& configfile)
    : runtime::DaemonConfig(configfile, program, mode_killpid)
{
}

void ConsoleConfig::add_program_options(po::options_description& options) const
{
    options.add_options()
        ("reset-admin,a", po::value<std::string>(),
         "It is optional to specify. Resets admin password.\n")
        ("clear,x", po::value<std::string>(),
         "It is optional to specify. Resets repository, pass is Admin's password\n")
        ("repo,r", po::value<std::string>(),
         "It is optional to specify. Sets custom repository file, has higher priority then "
         "config value.")
        ("purge,p", po::value<int>(),
         "It is optional to specify. Deletes all finished tasks longer than present amount of "
         "days.\nExample: -p 7")
        ("www,w", po::value<std::string>(),
         "WWW folder. Internal use only. Use as directed by Varnock support.\n");
}

void ConsoleConfig::take_program_options(const po::variables_map& vm)
{
    // The checks run in the order purge, reset-admin, clear, and each one overwrites "mode", so
    // when several are given the last wins: clear over reset-admin over purge.
    if (vm.count("purge")) {
        settings.put("mode", static_cast<int>(mode_purge));
        settings.put("purge", vm["purge"].as<int>());
    }
    if (vm.count("reset-admin")) {
        settings.put("mode", static_cast<int>(mode_reset_admin));
        settings.put("reset-admin", vm["reset-admin"].as<std::string>());
    }
    // Written before apply_defaults runs, so the default "none" leaves a given folder in place.
    if (vm.count("www"))
        settings.put("general.www", vm["www"].as<std::string>());
    // Clear stores its password under "reset-admin" as well, the key that repo_mode in main.cpp
    // reads for both the reset and the clear modes.
    if (vm.count("clear")) {
        settings.put("mode", static_cast<int>(mode_clear));
        settings.put("reset-admin", vm["clear"].as<std::string>());
    }
}

int ConsoleConfig::apply_defaults()
{
    // fill sets a key only when it is empty, so keys already set by the file or by
    // take_program_options stay as they are.
    for (const auto& entry : defaults)
        fill(entry.first, entry.second);
    // Runs after the table is applied, so every key it may read has a value.
    apply_log_echo();
    return 0;
}

}  // namespace console
