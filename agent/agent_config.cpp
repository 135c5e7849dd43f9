#include "agent/agent_config.h"

#include <iostream>
#include <sstream>

#include <boost/program_options.hpp>

#include "agent/tagged_output.h"

namespace po = boost::program_options;

namespace agent {

namespace {

const char* const caption =
    "zovagent [-c config_file][-d start | stop | status | killpid][-a remote_address]"
    "[-p remote_port][-e remote_command][-f local_file][-o remote_file]\n";

const char* const daemon_error =
    "Error with the argument daemon(-d). Valid options are start|stop|status|killpid";

// Defaults in the order they are applied; a key is filled only when empty.
// "general.tags", "general.workdir" and the command table follow these.
const std::pair<const char*, const char*> general_defaults[] = {
    {"general.repo", "conf/zovagent.db"},
    {"general.logdir", "log"},
    {"general.rotation_size", "104857600"},
    {"general.max_logs", "9"},
    {"general.debug", "0"},
    {"general.default_www_file", "index.html"},
    {"general.listener_address", "0.0.0.0"},
    {"general.listener_port", "7891"},
    {"general.cert", "internal"},
    // No key password is built in: the installation supplies it.
    {"general.certkey", ""},
    {"general.prikey", "internal"},
    {"general.ca", "internal"},
    {"general.tmpdir", "tmp"},
    {"general.autopurge", "100"},
    {"general.session_timeout", "600"},
    {"general.buffer_size", "65536"},
    {"general.retrycount", "1000"},
    {AgentConfig::push_deadline_key, AgentConfig::default_push_deadline_ms},
    {"mode", "-1"},
    {"pid", "0"},
    {"no-detach", "0"},
    {"debug_out", "false"},
    {"ver", AgentConfig::version},
    {"os", "linux"},
    {"api.get-file", "get-file"},
    {"api.get-host-info", "get-host-info"},
    {"api.launch-updates", "launch-updates"},
};

po::options_description make_options()
{
    po::options_description options(caption, 80, 40);
    options.add_options()
        ("help,h", "Using this parameter will show this full detailed help message\n")
        ("purge,p", po::value<int>(),
         "[-p purge]\nIt is optional to specify. Deletes all finished tasks longer than present "
         "amount of days.\nExample: -p 7")
        ("repo,r", po::value<std::string>(),
         "[-r repo]\nIt is optional to specify. Sets custom repository file, has higher priority "
         "then config value.")
        ("clear,x", "[-x]\nIt is optional to specify. Resets repository")
        ("daemon,d", po::value<std::string>(),
         "start|stop|status|killpid\nThe switch is used to specify actions to be performed "
         "against the zovagent Daemon.\nPossible options are:\nstart: this will start the "
         "zovagent daemon process on Unix\nstop: the stop command will terminate the zovagent "
         "daemon process\nstatus: the status command will provide the state of the zovagent "
         "daemon process\nkillpid: removes pid of the zovagent daemon process\n")
        ("config,c", po::value<std::string>(),
         "It is optional to specify configuration file if one is not present in the default "
         "location.\nThe default configuration file is located in VARNOCK_BASE/zovagent/conf "
         "sub directory. The default configuration file is called zovagent.conf\nExample: "
         "-c/usr/varnock/zovagent/conf/zovagent.conf\n")
        ("version,V", "This will display the zovagent Version\n")
        ("verbose,v", "Show verbose output during file copy operations\n")
        ("debug,g",
         "Write log file contents to STDOUT instead.  Setting this option is not recommended "
         "unless troubleshooting network connectivity.\n")
        ("no-detach,i",
         "Run zovagent interactive. Use this option if you do not want to run zovagent as a "
         "background process in Unix. Setting this option is not recommended unless "
         "troubleshooting network connectivity.\n");
    return options;
}

int daemon_mode(const std::string& word)
{
    if (word == "start")
        return AgentConfig::mode_start;
    if (word == "status")
        return AgentConfig::mode_status;
    if (word == "stop")
        return AgentConfig::mode_stop;
    if (word == "killpid")
        return AgentConfig::mode_killpid;
    return AgentConfig::mode_none;
}

}  // namespace

AgentConfig::AgentConfig(const std::string& configfile) : Config(configfile) {}

const std::vector<std::pair<std::string, std::string>>& AgentConfig::command_table()
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"api.activate-nosync", "zovctl -o activate --force"},
        {"api.activate-sync", "zovctl -o activate --force --nosync"},
        {"api.apply-logs", "zovctl apply"},
        {"api.create-support-package", "zovctl -f support_package"},
        {"api.csd-new", "zovctl --csd"},
        {"api.qcf-edit-view", "zovctl -o setup"},
        {"api.qcf-edit", "zovctl -o setup --action edit"},
        {"api.delete-qcf", "zovctl -f delete_qcf"},
        {"api.log-gap-report", "zovctl -i"},
        {"api.refresh-control", "zovctl -f create_standby_ctl -a batch=Y"},
        {"api.refresh-datafile", "zovctl -f refresh_datafile"},
        {"api.restart-database", "zovctl -o restart"},
        {"api.send-logs", "zovctl"},
        {"api.setup-install", "zovctl -o setup --action install"},
        {"api.setup-new", "zovctl -o setup --action new"},
        {"api.setup-uninstall", "zovctl -o setup --action uninstall"},
        {"api.show-qcfs", "zovctl -f qcf_list"},
        {"api.standby-version", "zovctl -V"},
        {"api.start-database", "zovctl -o start"},
        {"api.status-database", "zovctl -o status"},
        {"api.status", "zovctl -o status"},
        {"api.stop-database", "zovctl -o stop"},
        {"api.switchover", "zovctl -o switchover"},
        {"api.sync", "zovctl --sync"},
        {"api.upgrade", "zovctl -o upgrade"},
        {"api.daemon-check", "../zovsmgr/zovsmgr --status zovctl"},
        {"api.daemon-install-service", "../zovsmgr/zovsmgr --install zovctl"},
        {"api.daemon-uninstall-service", "../zovsmgr/zovsmgr --uninstall zovctl"},
        {"api.daemon-start-service", "../zovsmgr/zovsmgr --start zovctl"},
        {"api.daemon-stop-service", "../zovsmgr/zovsmgr --stop zovctl"},
        // The web UI of a non-Windows agent starts and stops the zovctl daemon
        // through this command (its "optional" field says start or stop).
        {"api.daemon-action", "zovctl -D"},
    };
    return table;
}

std::string AgentConfig::help_text()
{
    std::ostringstream out;
    out << make_options();
    return out.str();
}

int AgentConfig::parse_command_line(int argc, char** argv)
{
    try {
        const po::options_description options = make_options();
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);

        if (vm.count("help") || vm.empty()) {
            std::cout << options << "\n";
            std::cout.flush();
        }
        if (vm.count("config"))
            settings.put("configfile", vm["config"].as<std::string>());
        if (vm.count("daemon")) {
            const int mode = daemon_mode(vm["daemon"].as<std::string>());
            if (mode == mode_none) {
                std::cerr << daemon_error << std::endl;
                return -1;
            }
            settings.put("mode", mode);
        }
        if (vm.count("no-detach"))
            settings.put("no-detach", 1);
        if (vm.count("debug"))
            settings.put("debug_out", "true");
        if (vm.count("repo"))
            settings.put("general.repo", vm["repo"].as<std::string>());
        if (vm.count("clear"))
            settings.put("mode", static_cast<int>(mode_clear));
        if (vm.count("purge")) {
            settings.put("mode", static_cast<int>(mode_purge));
            settings.put("purge", vm["purge"].as<int>());
        }
        if (vm.count("version"))
            std::cout << version << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return -1;
    }
    return 1;
}

int AgentConfig::apply_defaults()
{
    for (const auto& entry : general_defaults)
        fill(entry.first, entry.second);
    fill("general.tags", GuiTagSet::default_tags_text());
    fill("general.workdir", "../standby");
    for (const auto& row : command_table())
        fill(row.first, row.second);
    if (get("general.passphrase").empty()) {
        std::cerr << "passphrase must be set up" << std::endl;
        return -1;
    }
    logger.set_echo(settings.get<bool>("debug_out", false));
    return 0;
}

int AgentConfig::mode() const
{
    return settings.get<int>("mode", mode_none);
}

}  // namespace agent
