#pragma once
// A command of the settings' "api" table, run for one request: its form
// fields checked and put on the command line, its JSON input written to a
// temporary file that the task owns, then run synchronously (the answer
// carries the parsed output) or, with "detachable=yes", stored in the
// repository, started, answered with its id at once and handed to the
// Pusher.

#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "agent/command_line.h"
#include "agent/services.h"
#include "agent/temp_json_file.h"

namespace runtime { class Config; }
namespace https { class HttpMessage; }

namespace agent {

class Task;

class TableCommand {
public:
    // host: the address the request came from.
    TableCommand(runtime::Config& config, const Services& services, const https::HttpMessage& request, std::string host);

    // The JSON answer for the table's command.
    std::string run(const std::string& command);

private:
    using Tree = boost::property_tree::ptree;

    // The line of program with the request's fields; "" with the refusal
    // in refusal when a field or the JSON input cannot go on it.
    std::optional<CommandLine> line_for(const std::string& program, std::string& refusal);
    std::string run_detachable(const CommandLine& line);
    std::string run_synchronous(const CommandLine& line);
    // A task for line that owns the temporary JSON file (if any) from here on.
    std::unique_ptr<Task> make_task(const CommandLine& line);
    // The "add-task" answer of the repository; empty when it failed.
    Tree store(const CommandLine& line);
    // Starts the stored task; its row is closed when it cannot start.
    void start_stored(Task& task, const Tree& added);
    void close_unstarted(const std::string& task_id);
    void autopurge();

    runtime::Config& config_;
    Services services_;
    const https::HttpMessage& request_;
    std::string host_;
    std::optional<TempJsonFile> json_file_;
};

}  // namespace agent
