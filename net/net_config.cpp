/*
 * Extends runtime::DaemonConfig with zovnet's options: options() assembles the option table,
 * take_program_options turns parsed options into settings keys, and apply_defaults fills defaults
 * and checks what the chosen mode needs. parse_command_line clears test_files_missing_ before the
 * base parse and returns -1 when the flag is set after it. Settings are read back through get()
 * and settings.
 */
#include "net/net_config.h"

#include <iostream>
#include <utility>
#include <vector>

#include <boost/program_options/value_semantic.hpp>

#include "net/messages.h"
#include "runtime/messages.h"
#include "runtime/number_text.h"

namespace po = boost::program_options;

namespace net {

namespace {

// Defaults in the order they are applied; a key is filled only when empty.
const std::pair<const char*, const char*> defaults[] = {
    {"general.logdir", "log"},
    {"general.rotation_size", "104857600"},
    {"general.max_logs", "9"},
    {"general.debug", "0"},
    {"general.listener_address", "0.0.0.0"},
    {"general.listener_port", "7890"},
    {"general.cert", "internal"},
    // No key password is built in: the installation supplies it.
    {"general.certkey", ""},
    {"general.prikey", "internal"},
    {"general.ca", "internal"},
    {"general.compress", "1"},
    {"general.workdir", "../standby"},
    {NetConfig::buffer_size_key, "1048576"},
    {NetConfig::sleep_key, "20"},
    {NetConfig::fsync_key, "true"},
    {NetConfig::data_timeout_key, "120"},
    {"mode", "-1"},
    {"pid", "0"},
    {"no-detach", "0"},
    {"debug_out", "false"},
    {"verbose", "0"},
};

}  // namespace

NetConfig::NetConfig(const std::string& configfile)
    : runtime::DaemonConfig(configfile, "zovnet", mode_killpid, "Zovnet")
{
}

bool NetConfig::is_client_mode(int mode)
{
    return mode == mode_file || mode == mode_command || mode == mode_test;
}

std::string NetConfig::help_text()
{
    // Works on a throwaway NetConfig built with the default config file name, so help needs no
    // parsed instance.
    return NetConfig().help();
}

po::options_description NetConfig::options() const
{
    // Groups are added in this order, which is also their order in the help text.
    po::options_description options = caption();
    add_daemon_option(options);
    add_program_options(options);
    add_config_option(options);
    add_transfer_options(options);
    add_help_option(options);
    add_closing_options(options);
    return options;
}

void NetConfig::add_program_options(po::options_description& options) const
{
    options.add_options()
        ("address,a", po::value<std::string>(),
         "This is optional. The remote hostname (remote address) can be specified in the Zovnet "
         "configuration which is the recommended approach. If this option is specified, the "
         "remote_address in the zovnet configuration file will be ignored and this value will be "
         "used instead.\nExample: -a standby2.example.com\n")
        ("port,p", po::value<std::string>(),
         "This is optional. The remote server port can be specified in the Zovnet configuration "
         "file which is the recommended approach. This parameter can be set to overwrite the "
         "value specified configuration file for \"remote_port\"\nExample: -p 7891\n")
        ("command,e", po::value<std::string>(),
         "This is one of the key options. To execute a remote command, you can specify the "
         "command with the -e flag. It is important that you specify the full path of the "
         "command to execute.\nExample if you want to execute \"uname -a\" command on the remote "
         "server, you have to specify the full path to the uname executable.\nExample:  -e "
         "\"/bin/uname -a\"\n")
        ("file,f", po::value<std::vector<std::string>>(),
         "This is optional as the file to be transferred\n")
        ("output,o", po::value<std::string>(),
         "This is optional as the file name on server side to be transferred\n");
}

void NetConfig::add_transfer_options(po::options_description& options)
{
    options.add_options()
        ("compression,z", po::value<int>(),
         "Compression level can be set from 0 - 22.  Set to 0 to disable compression.  The "
         "higher the value the higher compression ratio - not that the higher compression ratio "
         "will require more cpu usage.Using the default value of 1 is recommended.\nExample: -z 1")
        ("test,t", po::value<int>(), "Test")
        ("client-file", po::value<std::string>(), "client test file")
        ("server-file", po::value<std::string>(), "server test file");
}

void NetConfig::take_program_options(const po::variables_map& vm)
{
    if (vm.count("test")) {
        settings.put("mode", static_cast<int>(mode_test));
        settings.put("test", vm["test"].as<int>());
        // Returning here skips every later option, so -z, -a, -e or -f given with such a -t are
        // not recorded; parse_command_line then reports -1.
        if (!vm.count("client-file") || !vm.count("server-file")) {
            test_files_missing_ = true;
            return;
        }
        settings.put("client-file", vm["client-file"].as<std::string>());
        settings.put("server-file", vm["server-file"].as<std::string>());
    }
    if (vm.count("compression"))
        settings.put("general.compress", vm["compression"].as<int>());
    // A present "verbose" option always stores 1.
    if (vm.count("verbose"))
        settings.put("verbose", 1);
    if (vm.count("address"))
        settings.put("general.remote_address", vm["address"].as<std::string>());
    if (vm.count("port"))
        settings.put("general.remote_port", vm["port"].as<std::string>());
    // "mode" is put in each block in turn: with -t, -e and -f all given it ends as mode_file, 4,
    // because that block runs last.
    if (vm.count("command")) {
        settings.put("command", vm["command"].as<std::string>());
        settings.put("mode", static_cast<int>(mode_command));
    }
    if (vm.count("file")) {
        const auto& files = vm["file"].as<std::vector<std::string>>();
        // add keeps each -f as its own "file" entry, where put would keep only the last.
        for (const auto& file : files)
            settings.add("file", file);
        settings.put("mode", static_cast<int>(mode_file));
        // Without -o the target name is the first file's; with -o the next block sets it instead.
        if (!vm.count("output") && !files.empty())
            settings.put("output", files.front());
    }
    if (vm.count("output"))
        settings.put("output", vm["output"].as<std::string>());
    // -V does nothing but print the version (which the shared part does last).
    if (vm.count("version"))
        settings.put("mode", static_cast<int>(mode_none));
}

int NetConfig::parse_command_line(int argc, char** argv)
{
    // Reset first so a second parse on the same object does not inherit an earlier -t failure.
    test_files_missing_ = false;
    const int result = runtime::DaemonConfig::parse_command_line(argc, argv);
    return test_files_missing_ ? -1 : result;
}

std::string NetConfig::transfer_setting_error() const
{
    // Checks run in order and the first failure is returned; e.g. a buffer_size of 1024 gives
    // "general.buffer_size must be a number from 4096 to 67108864".
    long long value = 0;
    if (!runtime::parse_number(get(buffer_size_key), &value) || value < static_cast<long long>(min_buffer_size) ||
        value > static_cast<long long>(max_buffer_size))
        return std::string(buffer_size_key) + " must be a number from " +
               std::to_string(min_buffer_size) + " to " + std::to_string(max_buffer_size);
    // A sleep of 0 passes; the data timeout must be at least 1.
    if (!runtime::parse_number(get(sleep_key), &value) || value < 0)
        return std::string(sleep_key) + " must be a number of milliseconds that is not negative";
    if (!runtime::parse_number(get(data_timeout_key), &value) || value <= 0)
        return std::string(data_timeout_key) + " must be a number of seconds above 0";
    // The setting must convert to bool through the tree; text that conversion rejects, or a
    // missing key, gives the message.
    if (!settings.get_optional<bool>(fsync_key))
        return std::string(fsync_key) + " must be true or false";
    return "";
}

int NetConfig::apply_defaults()
{
    // Defaults go in before any check so the checks see them; general.passphrase has no entry in
    // the table, so an unset one stops here in every mode.
    for (const auto& entry : defaults)
        fill(entry.first, entry.second);
    if (get("general.passphrase").empty()) {
        std::cerr << runtime::msg::passphrase_missing << std::endl;
        return -1;
    }
    // Only modes 4, 5 and 7 need the remote end; start, status and stop pass without
    // general.remote_address.
    if (is_client_mode(mode())) {
        if (get("general.remote_address").empty()) {
            std::cerr << msg::remote_address_missing << std::endl;
            return -1;
        }
        if (get("general.remote_port").empty()) {
            std::cerr << msg::remote_port_missing << std::endl;
            return -1;
        }
    }
    // Transfer settings are checked in every mode, the daemon's start included.
    const std::string error = transfer_setting_error();
    if (!error.empty()) {
        std::cerr << error << std::endl;
        return -1;
    }
    // Reached only when every check passed, so a failing setting returns -1 before the log echo is
    // set.
    apply_log_echo();
    return 0;
}

}  // namespace net
