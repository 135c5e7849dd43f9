#pragma once
// The parts of a daemon's main (zovserver, zovagent) that do not depend on
// what it serves: entering its folder, the frame of the start mode, the modes
// that only look at its pid store object, and the one-shot repository modes.
// Messages name the program; so do its pid store object and, unless told
// otherwise, its log file ("<name>.log").

#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "runtime/config.h"

namespace runtime {

class DaemonConfig;
class PidClaim;

class DaemonProgram {
public:
    explicit DaemonProgram(std::string name, std::string log_file = "");

    const std::string& name() const { return name_; }

    // All of main: ignores SIGPIPE, makes the executable's folder current,
    // loads the settings into config, then runs the mode they name: status,
    // stop and killpid here, any other (mode_none included) through
    // program_mode. Returns the exit status.
    int run(DaemonConfig& config, int argc, char** argv,
            const std::function<int(int mode)>& program_mode) const;

    // The start mode: opens the log, then runs serve and returns its status.
    // 1 when the log cannot be opened or an exception ends the start (reason
    // printed); after any failed start the claim is undone.
    int start(Config& config, PidClaim& claim, const std::function<int()>& serve) const;

    // The modes that need only the pid store object. status prints
    // "<name> not found" when there is no object, else puts its id in "pid";
    // returns 0.
    int status(Config& config) const;
    // stop sends no signal: it prints the stored id after a fixed text; 1
    // when there is no object.
    int stop(Config& config) const;
    // killpid removes the object, whatever it holds; returns 0.
    int killpid() const;

    // Runs one request on a Repo of the program opened on "general.repo" and
    // prints done_message when it succeeds; 1 when it fails or throws.
    template <class Repo>
    static int repo_action(const Config& config, const boost::property_tree::ptree& request,
                           const std::string& done_message)
    {
        return one_shot(
            [&] {
                Repo repo(config.get("general.repo"));
                return repo.execute(request).template get<std::string>("success", "") == "true";
            },
            done_message);
    }

    // "general.repo", after a debug line naming it.
    static std::string used_repo(Config& config);

private:
    // Ignores SIGPIPE and makes the executable's folder current. False when
    // main is to end with status 1 (reason printed).
    static bool enter_folder();

    // Prints done_message when action returns true and returns 0; 1 when it
    // returns false or throws (the exception's text printed).
    static int one_shot(const std::function<bool()>& action, const std::string& done_message);

    std::string name_;
    std::string log_file_;
};

}  // namespace runtime
