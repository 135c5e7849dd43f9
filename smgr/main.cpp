// zovsmgr: installs, removes, starts, stops and queries the services of this
// system and checks service accounts; run by the service layer with -s and a
// service name, it is the body of that service.

#include <iostream>

#include <boost/filesystem.hpp>

#include "runtime/messages.h"
#include "runtime/program_folder.h"
#include "smgr/messages.h"
#include "smgr/service_commands.h"
#include "smgr/service_host.h"
#include "smgr/smgr_config.h"

namespace {

int run_mode(smgr::SmgrConfig& config)
{
    // The run mode needs no ServiceCommands, so it returns before one is made.
    if (config.mode() == smgr::SmgrConfig::mode_run)
        return smgr::ServiceHost(config).run();
    smgr::ServiceCommands commands(config);
    switch (config.mode()) {
    case smgr::SmgrConfig::mode_usercheck:
        return commands.usercheck();
    case smgr::SmgrConfig::mode_install:
        return commands.install();
    case smgr::SmgrConfig::mode_uninstall:
        return commands.uninstall();
    case smgr::SmgrConfig::mode_start:
        return commands.start();
    case smgr::SmgrConfig::mode_stop:
        return commands.stop();
    case smgr::SmgrConfig::mode_status: {
        const int result = commands.status();
        // With gui set to "1", the exit status of status is also printed as its status block.
        if (config.get("gui") == "1")
            std::cout << smgr::ServiceCommands::status_block(result) << std::flush;
        return result;
    }
    // A mode without a command here ends with status 1.
    default:
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        // A failure here comes before any settings exist, so it is reported straight to standard
        // error.
        runtime::ignore_sigpipe();
        runtime::enter_executable_folder();
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::error_prefix << e.what() << std::endl;
        return 1;
    }
    smgr::SmgrConfig config;
    runtime::g_config = &config;
    config.settings.put("current_path", boost::filesystem::current_path().string());
    // Each of these steps returns -1 on failure; only an unreadable configuration gets its message
    // printed here.
    if (config.parse_command_line(argc, argv) == -1)
        return 1;
    if (config.read_config() == -1) {
        std::cerr << runtime::msg::config_unreadable << std::endl;
        return 1;
    }
    if (config.apply_defaults() == -1)
        return 1;
    try {
        // Any exception a mode throws becomes one error line and exit status 1.
        return run_mode(config);
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::error_prefix << e.what() << std::endl;
        return 1;
    }
}
