/*
 * Turns one zovctl argument vector into an Invocation in two passes. A Reader hands the arguments
 * out from a deque: a token that starts with '-' and holds blanks is opened up into its words, and
 * option values are taken whole. parse stores every option's value and only collects the options
 * that choose a command. Once all arguments are read, help beats everything, more than one other
 * selector is an error, and the single selector (or none) becomes an agent command name through
 * operation_command or function_command. Every rejection throws ToolError with kUsage.
 */
#include "standby/command_line.h"

#include <deque>
#include <sstream>

#include "standby/tool_error.h"

namespace standby {

namespace {

// Only space, tab and newline count here; this decides whether next_option reopens a token into
// words.
bool has_blank(const std::string& s)
{
    return s.find_first_of(" \t\n") != std::string::npos;
}

// Stream extraction skips any run of whitespace and yields no empty words, so "-r 12 -t 1" gives
// the four words "-r", "12", "-t" and "1".
std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Marked noreturn so that callers such as setup_command and operation_command can end on this call
// without a return value.
[[noreturn]] void usage_error(const std::string& message)
{
    throw ToolError(ToolError::kUsage, message);
}

// Keeps the arguments not yet consumed in a deque, so that next_option can push split words back
// at the front and they are read before the remaining arguments.
class Reader {
public:
    explicit Reader(const std::vector<std::string>& args) : rest_(args.begin(), args.end()) {}

    bool done() const { return rest_.empty(); }

    // Next token where an option is expected; a quoted optional text is
    // opened up into its words first.
    std::string next_option()
    {
        // Requires done() to be false; parse calls this only inside its while loop.
        std::string t = rest_.front();
        rest_.pop_front();
        // Only a token beginning with '-' is split, so a value such as "a b" after -d stays whole
        // because value_of takes it directly. The words are pushed back in reverse to keep their
        // order: "-r 12 -t 1" returns "-r" and leaves "12", "-t", "1" at the front.
        if (!t.empty() && t[0] == '-' && has_blank(t)) {
            auto w = words(t);
            for (auto it = w.rbegin(); it != w.rend(); ++it)
                rest_.push_front(*it);
            t = rest_.front();
            rest_.pop_front();
        }
        return t;
    }

    // The argument of option name, taken whole.
    std::string value_of(const std::string& name)
    {
        // A trailing option such as a final "-o" is a usage error rather than an empty value.
        if (rest_.empty())
            usage_error("Option " + name + " needs a value");
        std::string v = rest_.front();
        rest_.pop_front();
        return v;
    }

    // An optional argument: taken when the next token is not an option.
    std::string optional_value()
    {
        // A following token that starts with '-' is left for the next option, so "-D -d Q" leaves
        // the action empty. An empty token, by contrast, is taken as the value.
        if (rest_.empty() || (!rest_.front().empty() && rest_.front()[0] == '-'))
            return "";
        std::string v = rest_.front();
        rest_.pop_front();
        return v;
    }

private:
    std::deque<std::string> rest_;
};

// No --action at all selects the settings view of a QCF; any action other than the four named ones
// throws.
std::string setup_command(const std::string& action)
{
    if (action.empty())
        return "qcf-edit-view";
    if (action == "edit")
        return "qcf-edit";
    if (action == "new" || action == "install" || action == "uninstall")
        return "setup-" + action;
    usage_error("Unknown setup action '" + action + "' (edit, new, install or uninstall)");
}

// Maps the -o operation to an agent command: setup through setup_command; start, stop, restart and
// status to the matching "-database" command; switchover and upgrade unchanged. --action given
// with any other operation is refused here.
std::string operation_command(const std::string& op, const Invocation& inv, const std::string& action)
{
    if (op == "setup")
        return setup_command(action);
    if (!action.empty())
        usage_error("--action belongs to -o setup only");
    if (op == "activate")
        return inv.nosync ? "activate-sync" : "activate-nosync";
    if (op == "start" || op == "stop" || op == "restart" || op == "status")
        return op + "-database";
    if (op == "switchover" || op == "upgrade")
        return op;
    usage_error("Unknown operation '" + op + "' for -o");
}

// Fixed table from -f function names to agent command names; built once on first use. Any other
// name is a usage error.
std::string function_command(const std::string& fn)
{
    static const std::map<std::string, std::string> names = {
        {"qcf_list", "show-qcfs"},
        {"delete_qcf", "delete-qcf"},
        {"support_package", "create-support-package"},
        {"create_standby_ctl", "refresh-control"},
        {"refresh_datafile", "refresh-datafile"},
    };
    auto it = names.find(fn);
    if (it == names.end())
        usage_error("Unknown function '" + fn + "' for -f");
    return it->second;
}

}  // namespace

// -d wins over an -a qcf= assignment when both are given; the result is empty when neither is.
std::string Invocation::qcf_name() const
{
    if (!qcf.empty())
        return qcf;
    auto it = assigns.find("qcf");
    return it == assigns.end() ? "" : it->second;
}

// Looks at adjacent pairs without parsing, so it still answers for arguments that parse would
// reject. Only the exact pair "--mode" followed by "GUI" counts.
bool CommandLine::wants_gui(const std::vector<std::string>& args)
{
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--mode" && args[i + 1] == "GUI")
            return true;
    return false;
}

Invocation CommandLine::parse(const std::vector<std::string>& args)
{
    Invocation inv;
    Reader in(args);
    // Collecting selectors instead of acting on them lets the checks after the loop see the whole
    // line. The order of options does not matter, and a second selector is caught whichever comes
    // first.
    std::vector<std::string> selectors;  // options that choose the command
    std::string op, action, fn;

    while (!in.done()) {
        std::string t = in.next_option();
        if (t == "-h" || t == "--help") {
            selectors.push_back("help");
        } else if (t == "-V") {
            selectors.push_back("standby-version");
        } else if (t == "-i") {
            selectors.push_back("log-gap-report");
        } else if (t == "--csd") {
            selectors.push_back("csd-new");
        } else if (t == "--sync") {
            selectors.push_back("sync");
        } else if (t == "apply") {
            selectors.push_back("apply-logs");
        } else if (t == "-D") {
            selectors.push_back("daemon-action");
            // An empty action from "-D" alone, or from "-D" followed by another option, defaults
            // to status before it is checked against the three known actions.
            inv.daemon_action = in.optional_value();
            if (inv.daemon_action.empty())
                inv.daemon_action = "status";
            if (inv.daemon_action != "status" && inv.daemon_action != "start" && inv.daemon_action != "stop")
                usage_error("Unknown daemon action '" + inv.daemon_action + "' (status, start or stop)");
        } else if (t == "-o") {
            op = in.value_of(t);
            selectors.push_back("-o");
        } else if (t == "-f") {
            fn = in.value_of(t);
            selectors.push_back("-f");
        } else if (t == "--action") {
            action = in.value_of(t);
        } else if (t == "--force") {
            inv.force = true;
        } else if (t == "--nosync") {
            inv.nosync = true;
        } else if (t == "--mode") {
            // Any text other than "GUI", including "gui", leaves gui false; a later --mode
            // overwrites an earlier one.
            inv.gui = in.value_of(t) == "GUI";
        } else if (t == "-a") {
            // The split is at the first '=', so the value may hold further '=' signs and may be
            // empty, but the key may not. A repeated key keeps the last value: "-a pid=1 -a pid=2"
            // stores "2".
            std::string kv = in.value_of(t);
            auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0)
                usage_error("Option -a needs key=value, got '" + kv + "'");
            inv.assigns[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (t == "-u") {
            inv.user = in.value_of(t);
        } else if (t == "-p") {
            inv.password = in.value_of(t);
        } else if (t == "-j") {
            inv.json_file = in.value_of(t);
        } else if (t == "-d") {
            inv.qcf = in.value_of(t);
        } else if (t == "-r") {
            inv.sequence = in.value_of(t);
        } else if (t == "-t") {
            inv.thread = in.value_of(t);
        } else if (!t.empty() && t[0] == '-') {
            usage_error("Unknown option '" + t + "'");
        } else {
            usage_error("Unexpected argument '" + t + "'");
        }
    }

    // help is searched among all selectors before the count check, so "-h -V" gives help rather
    // than a two-selector error.
    for (const auto& s : selectors) {
        if (s == "help") {
            inv.command = "help";
            return inv;
        }
    }
    // For example "-V -i" or "-o start -f qcf_list" are rejected here.
    if (selectors.size() > 1)
        usage_error("Only one operation may be given per call");
    // Catches --action without any -o. With -o but an operation other than setup,
    // operation_command rejects it instead.
    if (!action.empty() && (selectors.empty() || selectors.front() != "-o"))
        usage_error("--action belongs to -o setup only");
    // -o and -f keep their argument in op and fn and are translated here; every other selector
    // already is a command name.
    if (selectors.empty())
        inv.command = "send-logs";  // the bare tool ships archive logs
    else if (selectors.front() == "-o")
        inv.command = operation_command(op, inv, action);
    else if (selectors.front() == "-f")
        inv.command = function_command(fn);
    else
        inv.command = selectors.front();
    // Checked after mapping, so both activation command names need --force, whatever --nosync
    // says.
    if ((inv.command == "activate-sync" || inv.command == "activate-nosync") && !inv.force)
        usage_error("Activation changes the standby into a primary database; confirm with --force");
    return inv;
}

// The help text; it lists the option combinations parse accepts, one call per line.
std::string CommandLine::usage()
{
    return "zovctl (test and demo stand-in)\n"
           "  zovctl -V                            tool version\n"
           "  zovctl -f qcf_list                   list configurations (QCFs)\n"
           "  zovctl -o setup --action new -j F    create a QCF from the answers in F\n"
           "  zovctl -o setup -d Q                 show the settings of QCF Q\n"
           "  zovctl -o setup --action edit -j F -d Q    change the settings of Q\n"
           "  zovctl -o setup --action install|uninstall -d Q\n"
           "  zovctl -f delete_qcf -a qcf=Q        delete QCF Q\n"
           "  zovctl --csd [-j F] -d Q             create the standby database\n"
           "  zovctl --sync [-j F] -d Q            synchronize the standby database\n"
           "  zovctl [-r SEQ -t THREAD] -d Q       send archive logs\n"
           "  zovctl apply -d Q                    apply archive logs\n"
           "  zovctl -i -d Q                       log gap report\n"
           "  zovctl -o start|stop|restart|status -d Q\n"
           "  zovctl -o switchover -d Q            graceful switchover\n"
           "  zovctl -o activate --force [--nosync] -d Q\n"
           "  zovctl -o upgrade [-j F] -d Q\n"
           "  zovctl -f create_standby_ctl -a batch=Y -d Q\n"
           "  zovctl -f refresh_datafile -a file_id=N -d Q\n"
           "  zovctl -f support_package [-a pid=N] [-d Q]\n"
           "  zovctl -D [status|start|stop] -d Q\n"
           "  common: --mode GUI (tagged output), -u USER, -p PASSWORD\n";
}

}  // namespace standby
