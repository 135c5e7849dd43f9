#pragma once
// The command line of a command of the settings' "api" table, in its two
// forms: what the shell runs, every value from the request single-quoted;
// and what is logged, stored, answered and pushed, the values as sent in
// double quotes and the password replaced by the mask. The service manager
// takes its password from the environment (`environment`, NAME=VALUE
// entries for the child) instead of the real line, which other local users
// can read while it runs.

#include <string>
#include <vector>

namespace agent {

class CommandLine {
public:
    // The form fields that go onto a command line.
    struct Fields {
        std::string optional;
        std::string pid;
        std::string user;
        std::string password;
        std::string json_path;   // "" when the request carried no JSON
        std::string qcf_name;
    };

    // program: general.workdir, "/" and the table's value (trusted, taken as
    // it is). The optional text is split at white space into words.
    static CommandLine build(const std::string& program, const Fields& fields);

    // The variable through which zovsmgr takes a password.
    static constexpr const char* service_password_variable = "ZOVSMGR_PASSWORD";
    // True when the first word of program names zovsmgr.
    static bool runs_service_manager(const std::string& program);

    std::string real;
    std::string masked;
    std::vector<std::string> environment;
};

}  // namespace agent
