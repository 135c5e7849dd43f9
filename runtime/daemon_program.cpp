/*
 * Takes a daemon's main from entering its folder to the mode it was asked for. run enters the
 * executable's folder and loads the settings, then handles status, stop and killpid here and
 * passes every other mode to the program's callback. start opens the log from the general.*
 * settings before serve runs, and undoes the pid claim on a nonzero status. The pid-store modes
 * read or remove the object named after the program. one_shot turns a boolean action into an exit
 * status for the repository modes.
 */
#include "runtime/daemon_program.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <utility>

#include "runtime/daemon_config.h"
#include "runtime/messages.h"
#include "runtime/pid_claim.h"
#include "runtime/pid_store.h"
#include "runtime/program_folder.h"

namespace runtime {

DaemonProgram::DaemonProgram(std::string name, std::string log_file)
    : name_(std::move(name)), log_file_(std::move(log_file))
{
    // An empty log name falls back on the program's name, so "zovagent" logs to "zovagent.log".
    if (log_file_.empty())
        log_file_ = name_ + ".log";
}

bool DaemonProgram::enter_folder()
{
    // SIGPIPE is ignored before anything can throw, so even a failed folder change leaves it set.
    ignore_sigpipe();
    try {
        enter_executable_folder();
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::exception_in_main << e.what() << std::endl;
        return false;
    }
    return true;
}

int DaemonProgram::run(DaemonConfig& config, int argc, char** argv,
                        const std::function<int(int mode)>& program_mode) const
{
    if (!enter_folder())
        return 1;
    if (!config.load(argc, argv))
        return 1;
    const int mode = config.mode();
    if (mode == DaemonConfig::mode_status)
        return status(config);
    if (mode == DaemonConfig::mode_stop)
        return stop(config);
    if (mode == config.killpid_mode())
        return killpid();
    return program_mode(mode);
}

int DaemonProgram::start(Config& config, PidClaim& claim, const std::function<int()>& serve) const
{
    int status = 1;
    try {
        // The log's folder, rotation size, maximum count and debug level come from the general.*
        // settings. A throw while reading them ends the start with status 1 through the catch
        // below.
        const int opened = config.logger.init(
            log_file_, config.get("general.logdir"),
            config.settings.get<uint64_t>("general.rotation_size"),
            config.settings.get<uint64_t>("general.max_logs"),
            config.settings.get<int>("general.debug"));
        if (opened == -1) {
            std::cerr << runtime::msg::log_unusable << std::endl;
            return 1;
        }
        status = serve();
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::exception_in_main << e.what() << std::endl;
        status = 1;
    }
    // A nonzero status, whether from serve or from an exception, releases the pid claim taken for
    // this start.
    if (status != 0)
        claim.undo();
    return status;
}

int DaemonProgram::status(Config& config) const
{
    try {
        // A missing object makes read_pid throw. The not-found line then goes to standard output,
        // and status still returns 0.
        config.settings.put("pid", PidStore::read_pid(name_));
    } catch (const std::exception&) {
        std::cout << name_ << runtime::msg::not_found << std::endl;
    }
    return 0;
}

int DaemonProgram::stop(Config& config) const
{
    uint32_t pid = 0;
    try {
        // Unlike status, a missing object counts as an error here: the message goes to standard
        // error and stop returns 1.
        pid = PidStore::read_pid(name_);
    } catch (const std::exception&) {
        std::cerr << name_ << runtime::msg::pid_not_found << std::endl;
        return 1;
    }
    config.settings.put("pid", pid);
    std::cout << runtime::msg::stop_not_implemented << pid << std::endl;
    return 0;
}

int DaemonProgram::killpid() const
{
    PidStore::remove(name_);
    std::cout << name_ << runtime::msg::pid_deleted << std::endl;
    return 0;
}

int DaemonProgram::one_shot(const std::function<bool()>& action, const std::string& done_message)
{
    try {
        // A false result fails without printing anything here; only an exception prints its text.
        if (!action())
            return 1;
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::exception_in_main << e.what() << std::endl;
        return 1;
    }
    std::cout << done_message << std::endl;
    return 0;
}

std::string DaemonProgram::used_repo(Config& config)
{
    const std::string path = config.get("general.repo");
    config.logger.debug(msg::repo_used + path);
    return path;
}

}  // namespace runtime
