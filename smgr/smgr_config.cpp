/*
 * Turns zovsmgr's command line into settings, then fills in the defaults. parse_command_line reads
 * the options with Boost.Program_options, and take_options stores the mode, service name, QCF, GUI
 * flag and account. apply_defaults then fills the general settings, the program of a known service
 * or of a zovctl QCF service, and checks the service name. Because fill sets only keys that are
 * still unset, earlier values win, so parse_command_line must run before apply_defaults.
 */
#include "smgr/smgr_config.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "runtime/messages.h"
#include "smgr/messages.h"

namespace po = boost::program_options;

namespace smgr {

namespace {

const char* const qcf_prefix = "zovctl";

struct KnownService {
    const char* name;
    const char* displayed_name;
    const char* description;
    const char* program;
};

// The programs of this system run in the foreground (-i) under the host.
const KnownService known_services[] = {
    {"zovserver", "Zovserver", "Quellmark Zovserver Service", "zovserver"},
    {"zovagent", "Zovagent", "Quellmark Zovagent Service", "zovagent"},
    {"zovnet", "Zovnet", "Quellmark Zovnet Service", "zovnet"},
};

po::options_description option_table()
{
    // 80 is the help listing's line length and 40 the minimum width of its description column.
    po::options_description options("zovsmgr tool, windows service tool", 80, 40);
    options.add_options()
        ("install,c", po::value<std::string>(),
         "Install service\n(This option will require --account and --password)")
        ("uninstall,r", po::value<std::string>(), "Uninstall the service")
        ("start", po::value<std::string>(), "Start the service")
        ("stop", po::value<std::string>(), "Stop the service")
        ("status", po::value<std::string>(), "Show status of service")
        ("mode", po::value<std::string>(), "GUI")
        ("run,s", po::value<std::string>(), "run")
        ("help,h", "Using this parameter will show this help message")
        ("qcf,d", po::value<std::string>(), "QCF (only for zovctl)")
        ("version,V", "This will display the Zovsmgr Version")
        ("usercheck", "Checks username and password")
        ("account,u", po::value<std::string>(), "Windows account that will install and run the service")
        ("password,p", po::value<std::string>(),
         "Password that will be used for the user that will run the service");
    return options;
}

std::string option_text(const po::variables_map& vm, const char* key)
{
    // Callers check count first; an absent key would throw, and parse_command_line's catch would
    // turn that into -1.
    return vm[key].as<std::string>();
}

bool is_known_install_name(const std::string& name)
{
    // Only the three programs and the bare prefix pass, so "zovctl-X1" is refused here even though
    // apply_qcf_rule accepts it; a QCF service is installed as "zovctl" with --qcf.
    return name == "zovnet" || name == "zovagent" || name == "zovserver" || name == qcf_prefix;
}

}  // namespace

SmgrConfig::SmgrConfig() : runtime::Config("conf/zovsmgr.conf") {}

std::string SmgrConfig::help()
{
    std::ostringstream out;
    out << option_table();
    return out.str();
}

bool SmgrConfig::valid_name(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Only a letter or digit may come first, and '_', '.' or '-' only later: "a-b" passes,
        // "-ab" fails. Any byte outside ASCII letters and digits fails, including every byte of a
        // UTF-8 sequence.
        if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-')))
            return false;
    }
    return true;
}

bool SmgrConfig::take_account(const std::string& account, const char* password)
{
    // --password wins; without it the password comes from the environment.
    const char* from_env = std::getenv(password_variable);
    // With neither source nothing is stored, and the caller ends with -1.
    if (!password && !from_env) {
        std::cerr << smgr::msg::password_missing << std::endl;
        return false;
    }
    settings.put("account", account);
    settings.put("password", password ? password : from_env);
    return true;
}

bool SmgrConfig::need_account(const po::variables_map& vm)
{
    if (!vm.count("account")) {
        std::cerr << smgr::msg::account_missing << std::endl;
        return false;
    }
    // c_str points into the string held by the variables_map, which lives through the take_account
    // call.
    const char* password = vm.count("password") ? vm["password"].as<std::string>().c_str() : nullptr;
    return take_account(option_text(vm, "account"), password);
}

bool SmgrConfig::take_install(const po::variables_map& vm)
{
    // mode and service-name are stored before the name is checked; an unknown name still ends
    // parsing with -1.
    settings.put("mode", mode_install);
    settings.put("service-name", option_text(vm, "install"));
    // need_account runs only for a known name, since && stops at the first false.
    return is_known_install_name(option_text(vm, "install")) && need_account(vm);
}

void SmgrConfig::take_service_modes(const po::variables_map& vm)
{
    const std::pair<const char*, int> named_modes[] = {
        {"uninstall", mode_uninstall}, {"start", mode_start}, {"stop", mode_stop},
        {"status", mode_status}, {"run", mode_run}};
    // Each later match overwrites mode and service-name, so the last option in this list wins and
    // all of them override install: --start A --stop B leaves mode_stop and B.
    for (const auto& [option, mode] : named_modes) {
        if (vm.count(option)) {
            settings.put("mode", mode);
            settings.put("service-name", option_text(vm, option));
        }
    }
}

bool SmgrConfig::take_options(const po::variables_map& vm)
{
    if (vm.count("install") && !take_install(vm))
        return false;
    if (vm.count("qcf"))
        settings.put("qcf", option_text(vm, "qcf"));
    take_service_modes(vm);
    // gui is 1 only for exactly "--mode GUI"; any other value, or no --mode, stores 0.
    settings.put("gui", vm.count("mode") && option_text(vm, "mode") == "GUI" ? 1 : 0);
    if (vm.count("usercheck")) {
        // --usercheck overrides every mode set above; --version, checked after it, overrides that
        // with mode_none once the version is printed.
        settings.put("mode", mode_usercheck);
        if (!need_account(vm))
            return false;
    }
    if (vm.count("version")) {
        std::cout << version << std::endl;
        settings.put("mode", mode_none);
    }
    return true;
}

int SmgrConfig::parse_command_line(int argc, char** argv)
{
    try {
        const po::options_description table = option_table();
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, table), vm);
        po::notify(vm);
        // With no options at all the help is printed and take_options stores no mode, so
        // apply_defaults later fills mode_none.
        if (vm.count("help") || vm.empty())
            std::cout << table << std::endl;
        if (!take_options(vm))
            return -1;
    } catch (const std::exception& e) {
        std::cerr << runtime::msg::error_prefix << e.what() << std::endl;
        return -1;
    }
    return 1;
}

void SmgrConfig::fill_known_service(const std::string& name)
{
    // A name not in the table fills nothing here; zovctl names are left to apply_qcf_rule.
    for (const KnownService& row : known_services) {
        if (name != row.name)
            continue;
        fill("service-displayed-name", row.displayed_name);
        fill("service-description", row.description);
        fill("workdir", std::string("/../") + row.program + "/");
        fill("exe", row.program);
        fill("args", " -i -d start");
    }
}

// A name beginning with "zovctl" is the daemon service of one QCF.
int SmgrConfig::apply_qcf_rule()
{
    std::string name = get("service-name");
    // Only the first six characters are compared, so "zovctl", "zovctl-X1" and "zovctlX" all take
    // this path, while a shorter name compares unequal.
    if (name.compare(0, 6, qcf_prefix) != 0)
        return 0;
    const auto given = settings.get_optional<std::string>("qcf");
    std::string qcf;
    // --qcf wins over a QCF in the name: "zovctl-A" with --qcf B becomes "zovctl-B".
    if (given) {
        qcf = *given;
        name = std::string(qcf_prefix) + "-" + qcf;
        settings.put("service-name", name);
    } else if (name.size() < 8) {
        std::cerr << smgr::msg::qcf_missing << std::endl;
        return -1;
    } else {
        qcf = name.substr(7);
        settings.put("qcf", qcf);
    }
    // Only an empty --qcf value reaches this, since substr(7) of a name of eight or more
    // characters is never empty.
    if (qcf.empty()) {
        std::cerr << smgr::msg::qcf_missing << std::endl;
        return -1;
    }
    // The QCF becomes part of a file name and of the daemon's command line.
    if (!valid_name(qcf)) {
        std::cerr << smgr::msg::qcf_invalid << std::endl;
        return -1;
    }
    fill("service-displayed-name", "Zovctl-" + qcf);
    fill("service-description", "Quellmark Zovdaemon Service for " + qcf);
    fill("workdir", "/../standby/");
    fill("exe", "zovctl");
    fill("args", " -D start -d " + qcf);
    return 0;
}

int SmgrConfig::apply_defaults()
{
    fill("general.logdir", "log");
    // 104857600 is 100 × 1024 × 1024.
    fill("general.rotation_size", "104857600");
    fill("general.max_logs", "9");
    fill("general.debug", "0");
    fill("general.service_registry", "/var/lib/zovsmgr/services");
    fill("general.service_rundir", "/run/zovsmgr");
    // Known services are filled before the QCF rule, and the two never both match, since no known
    // name begins with "zovctl".
    fill_known_service(get("service-name"));
    if (apply_qcf_rule() == -1)
        return -1;
    // The service name becomes a file name in the registry and run folders.
    if (settings.get_optional<std::string>("service-name") && !valid_name(get("service-name"))) {
        std::cerr << smgr::msg::name_invalid << std::endl;
        return -1;
    }
    // Filled last and only when unset, so a mode from the command line stays.
    fill("mode", std::to_string(mode_none));
    return 0;
}

int SmgrConfig::mode() const
{
    try {
        // A stored mode that does not parse as an int makes get throw, and it is then read as
        // mode_none.
        return settings.get<int>("mode", mode_none);
    } catch (const std::exception&) {
        return mode_none;
    }
}

}  // namespace smgr
