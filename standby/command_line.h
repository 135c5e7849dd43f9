#pragma once
// Reads the argument vector of one zovctl call. The agent forms it from a
// table entry (for example "-f qcf_list" or "-o setup --action new"),
// the request's optional text, " --mode GUI " and the request options
// -a pid=N, -u USER, -p PASSWORD, -j JSONFILE and -d QCF. The agent quotes
// each request value, so optional texts such as "-a qcf=alpha" or
// "-r 12 -t 1" arrive as one argument; such an argument is split into
// words again where an option is expected.

#include <map>
#include <string>
#include <vector>

namespace standby {

struct Invocation {
    // Name of the agent command this call answers, e.g. "show-qcfs",
    // "setup-new", "sync", "status-database", "daemon-action"; "help" for -h.
    std::string command;
    bool gui = false;                          // --mode GUI
    std::string qcf;                           // -d
    std::map<std::string, std::string> assigns;  // every -a key=value
    std::string user;                          // -u
    std::string password;                      // -p (never written anywhere)
    std::string json_file;                     // -j
    std::string daemon_action;                 // -D argument: status, start or stop
    std::string sequence;                      // -r
    std::string thread;                        // -t
    bool force = false;                        // --force
    bool nosync = false;                       // --nosync

    // -d, or else -a qcf=NAME.
    std::string qcf_name() const;
};

class CommandLine {
public:
    // Throws ToolError(kUsage) with a readable message.
    static Invocation parse(const std::vector<std::string>& args);
    // True when the arguments ask for GUI mode, even if they do not parse,
    // so that a usage error can be reported in the form the caller reads.
    static bool wants_gui(const std::vector<std::string>& args);
    static std::string usage();
};

}  // namespace standby
