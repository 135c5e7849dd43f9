#pragma once
// The agent's connection: the shared HTTPS session with the agent's API as
// its request handler. Only POSTs to "/api/run/" that carry the agent's
// passphrase are served; the command named in "X-zovagent-command" is either
// one of the built-ins ("get-file", "get-host-info", "launch-updates") or a
// key of the settings' "api" table, whose command line runs as a Task:
// synchronously (the answer carries the parsed output) or, with
// "detachable=yes", stored in the repository, answered with its id at once
// and handed to the Pusher. Every answer carries "X-zovagent: yes".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "https/session.h"

namespace agent {

class Pusher;
class Repo;
class TempJsonFile;

class Session : public https::Session {
public:
    using https::Session::Session;

    // Answers every request (never 0).
    uint64_t handle_request(int gzip_accepted) override;
    // The form ceiling for a POST to "/api/run/", the guest ceiling for any
    // other request.
    uint64_t body_ceiling(const https::HttpMessage& head) override;
    // The plain failure answer, with "X-zovagent".
    std::string busy_reply(const https::HttpMessage& head) const override;

    // Where "get-file" may read: files whose real path lies under it.
    static constexpr const char* download_root_key = "general.download_root";

    // The two forms of a table command's line: what the shell runs, every
    // value from the request single-quoted; and what is logged, stored,
    // answered and pushed, the values as sent in double quotes and the
    // password replaced by the mask.
    // The service manager takes its password from the environment
    // (`environment`, NAME=VALUE entries for the child) instead of the real
    // line, which other local users can read while it runs.
    struct CommandLine {
        std::string real;
        std::string masked;
        std::vector<std::string> environment;
    };

    // The form fields that go onto a command line.
    struct CommandFields {
        std::string optional;
        std::string pid;
        std::string user;
        std::string password;
        std::string json_path;   // "" when the request carried no JSON
        std::string qcf_name;
    };

    // program: general.workdir, "/" and the table's value (trusted, taken as
    // it is). The optional text is split at white space into words.
    static CommandLine build_command_line(const std::string& program, const CommandFields& fields);

    // The variable through which zovsmgr takes a password.
    static constexpr const char* service_password_variable = "ZOVSMGR_PASSWORD";
    // True when the first word of program names zovsmgr.
    static bool runs_service_manager(const std::string& program);

    // text inside single quotes for /bin/sh, each ' written as '\''.
    static std::string shell_quote(const std::string& text);

    // True for a non-empty text of decimal digits only.
    static bool all_digits(const std::string& text);

private:
    std::string route(int gzip_accepted, uint64_t& download_bytes);
    bool passphrase_matches(const https::HttpMessage& head) const;
    void register_console(const std::string& host);
    std::string run_table_command(const std::string& command, const std::string& host);
    // json_file, when there is one, is handed to the task.
    std::string run_detachable(const CommandLine& line, std::optional<TempJsonFile>& json_file,
                               const std::string& host);
    std::string run_synchronous(const CommandLine& line, std::optional<TempJsonFile>& json_file,
                                const std::string& host);
    // Sends the file named by "filename" (its byte count in written) and
    // answers ""; or answers the refusal of the name.
    std::string send_download(uint64_t& written);
    uint64_t send_json(const std::string& reply, int gzip_accepted);

    Pusher& pusher() const;
    Repo& agent_repo() const;
};

}  // namespace agent
