/*
 * Builds zovagent's settings on top of the runtime's DaemonConfig. add_program_options declares
 * -p, -r and -x, and take_program_options turns the ones given into the "mode" and "purge"
 * settings. apply_defaults then fills the keys still unset in a fixed order: the general table,
 * the GUI tags and work folder, then the command table. It stops with -1 before the log echo is
 * set when no passphrase was configured.
 */
#include "agent/agent_config.h"

#include <iostream>

#include <boost/program_options/value_semantic.hpp>

#include "runtime/messages.h"
#include "runtime/tagged_output.h"

namespace po = boost::program_options;

namespace agent {

namespace {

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

// The program name handed to the runtime base by the constructor.
const char* const program = "zovagent";

}  // namespace

// The base gets the file, the program name and mode_killpid, the mode the header lists for
// removing the pid store object.
AgentConfig::AgentConfig(const std::string& configfile)
    : runtime::DaemonConfig(configfile, program, mode_killpid)
{
}

const std::vector<std::pair<std::string, std::string>>& AgentConfig::command_table()
{
    // A function-local static is built once, on the first call, and every caller gets the same
    // vector by reference, so apply_defaults and any other reader see one table in one order. Two
    // keys, "api.status" and "api.status-database", carry the same command line.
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
    // A temporary AgentConfig on the default file name supplies the text, so printing help needs
    // no configured instance.
    return AgentConfig().help();
}

void AgentConfig::add_program_options(po::options_description& options) const
{
    // -p takes an int and -r a string, while -x takes no value and is only tested for presence.
    options.add_options()
        ("purge,p", po::value<int>(),
         "[-p purge]\nIt is optional to specify. Deletes all finished tasks longer than present "
         "amount of days.\nExample: -p 7")
        ("repo,r", po::value<std::string>(),
         "[-r repo]\nIt is optional to specify. Sets custom repository file, has higher priority "
         "then config value.")
        ("clear,x", "[-x]\nIt is optional to specify. Resets repository");
}

void AgentConfig::take_program_options(const po::variables_map& vm)
{
    // The mode is written as a plain int into the settings tree: 5 for -x.
    if (vm.count("clear"))
        settings.put("mode", static_cast<int>(mode_clear));
    if (vm.count("purge")) {
        // Purge is handled after clear, so "-x -p 7" ends with mode 4 and purge 7: the later put
        // replaces the clear mode.
        settings.put("mode", static_cast<int>(mode_purge));
        settings.put("purge", vm["purge"].as<int>());
    }
}

int AgentConfig::apply_defaults()
{
    // Each built-in general default goes in first, so later fills never see these keys empty.
    for (const auto& entry : general_defaults)
        fill(entry.first, entry.second);
    // The default tag list is the runtime GUI tag set's own text.
    fill("general.tags", runtime::GuiTagSet::default_tags_text());
    fill("general.workdir", "../standby");
    // A row that the file's "api" section already set keeps its value, and rows the file adds stay
    // alongside these.
    for (const auto& row : command_table())
        fill(row.first, row.second);
    // No default table holds "general.passphrase", so it can only come from the configuration
    // itself. The check runs after every fill and stops before the log echo is set.
    if (get("general.passphrase").empty()) {
        std::cerr << runtime::msg::passphrase_missing << std::endl;
        return -1;
    }
    apply_log_echo();
    return 0;
}

}  // namespace agent
