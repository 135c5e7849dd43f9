#include "agent/table_command.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/messages.h"
#include "agent/pusher.h"
#include "agent/reply.h"
#include "agent/repo.h"
#include "agent/task.h"
#include "agent/task_groups.h"
#include "https/http_message.h"
#include "runtime/config.h"
#include "runtime/json.h"
#include "runtime/log_line.h"

namespace agent {

namespace {

using Tree = boost::property_tree::ptree;

constexpr int debug_level = 4;
constexpr int trace_level = 5;

std::string stored_reply(const std::string& taskid)
{
    return Reply::success_body("{\"taskid\":" + taskid + "}");
}

// True for a non-empty text of decimal digits only.
bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool succeeded(const Tree& reply)
{
    return reply.get<std::string>("success", "") == "true";
}

// The successful answer of a synchronous run whose task record is record.
std::string answer_text(const Tree& record)
{
    Tree data;
    data.push_back(Tree::value_type("", record));
    Tree answer;
    answer.add_child("data", data);
    answer.put("success", "true");
    answer.put("response", runtime::msg::operation_done);
    return runtime::ptree_to_json(answer);
}

}  // namespace

TableCommand::TableCommand(runtime::Config& config, const Services& services, const https::HttpMessage& request,
                           std::string host)
    : config_(config), services_(services), request_(request), host_(std::move(host))
{
}

std::string TableCommand::run(const std::string& command)
{
    const auto api = config_.settings.get_child_optional("api");
    if (!api)
        return Reply::failure_body(msg::no_command);
    const auto row = api->find(command);
    if (row == api->not_found())
        return Reply::failure_body(msg::no_command);

    std::string refusal;
    const std::optional<CommandLine> line =
        line_for(config_.get("general.workdir") + "/" + row->second.data(), refusal);
    if (!line)
        return refusal;
    if (config_.logger.level() >= debug_level)
        config_.logger.debug(msg::command_line_run + runtime::LogLine::escaped(line->masked));

    if (request_.param("detachable") == "yes")
        return run_detachable(*line);
    return run_synchronous(*line);
}

std::optional<CommandLine> TableCommand::line_for(const std::string& program, std::string& refusal)
{
    CommandLine::Fields fields;
    fields.optional = request_.param("optional");
    fields.pid = request_.param("pid");
    fields.user = request_.param("u");
    fields.password = request_.param("p");
    fields.qcf_name = request_.param("qcf_name");
    // A process id goes onto the line as a number or not at all.
    if (!fields.pid.empty() && !all_digits(fields.pid)) {
        refusal = Reply::failure_body(msg::bad_pid);
        return std::nullopt;
    }
    const std::string json = request_.param("json");
    if (!json.empty()) {
        // The tool would find its input missing or cut short: nothing runs.
        try {
            json_file_.emplace(config_.get("general.tmpdir"), json);
        } catch (const std::exception& e) {
            config_.logger.error(msg::json_file_not_written + std::string(e.what()));
            refusal = Reply::failure_body(msg::json_file_not_written + std::string(e.what()));
            return std::nullopt;
        }
        fields.json_path = json_file_->path();
        if (config_.logger.level() >= debug_level)
            config_.logger.debug(msg::json_file_created + runtime::LogLine::escaped(fields.json_path));
    }
    return CommandLine::build(program, fields);
}

std::unique_ptr<Task> TableCommand::make_task(const CommandLine& line)
{
    auto task = std::make_unique<Task>(line.real, config_.get("general.tags"),
                                       config_.number<uint64_t>("general.buffer_size", 65536));
    task->cmd = line.masked;
    task->runner.environment = line.environment;
    task->qcf = request_.param("qcf_name");
    task->username = request_.param("username");
    task->host = host_;
    task->secrets = {request_.param("p"), config_.get("general.passphrase"),
                     request_.header("X-quorserver-server-session_id")};
    if (json_file_)
        task->json_file = json_file_->release();
    return task;
}

std::string TableCommand::run_detachable(const CommandLine& line)
{
    std::unique_ptr<Task> task = make_task(line);
    // Stored first: a task that cannot be recorded never runs, so no child
    // ever goes unreported.
    const Tree added = store(line);
    std::string reply = Reply::failure_body(msg::task_not_stored);
    if (succeeded(added)) {
        start_stored(*task, added);
        reply = stored_reply(task->id);
        services_.pusher.add_task(std::move(task));
    }
    autopurge();
    return reply;
}

TableCommand::Tree TableCommand::store(const CommandLine& line)
{
    Tree add;
    add.put("action", "add-task");
    add.put("par.cmd", line.masked);
    add.put("par.username", request_.param("username"));
    add.put("par.qcf", request_.param("qcf_name"));
    add.put("par.host", host_);
    try {
        return services_.repo.execute(add);
    } catch (const std::exception& e) {
        // The task is never started: no child runs without its row.
        config_.logger.error(msg::task_not_stored + std::string(": ") + e.what());
        return Tree();
    }
}

void TableCommand::start_stored(Task& task, const Tree& added)
{
    task.id = added.get<std::string>("result.taskid", "");
    // The child's group is stored as it starts, so that a later start of
    // the agent can end it should this one be killed meanwhile.
    task.runner.on_spawn = [&repo = services_.repo, id = task.id, log = &config_.logger](pid_t pid) {
        try {
            TaskGroups::record(repo, id, pid);
        } catch (const std::exception& e) {
            log->error(msg::group_not_stored + id + ": " + e.what());
        }
    };
    task.started = added.get<std::string>("result.started", "");
    try {
        task.start();
    } catch (...) {
        // No child ran: close the stored row so no console waits for it.
        close_unstarted(task.id);
        throw;
    }
}

void TableCommand::close_unstarted(const std::string& task_id)
{
    Tree close;
    close.put("action", "close-task");
    close.put("par.taskid", task_id);
    close.put("par.status", "1");
    close.put("par.errors", "null");
    close.put("par.progress", "null");
    close.put("par.json", "null");
    services_.repo.execute(close);
}

void TableCommand::autopurge()
{
    Tree purge;
    purge.put("action", "autopurge");
    purge.put("par.count", config_.get("general.autopurge"));
    try {
        services_.repo.execute(purge);
    } catch (const std::exception& e) {
        // The answer stands: the task is stored, or nothing was started.
        config_.logger.error(runtime::msg::autopurge_failed + std::string(e.what()));
    }
}

std::string TableCommand::run_synchronous(const CommandLine& line)
{
    std::unique_ptr<Task> task = make_task(line);
    const bool tracing = config_.logger.level() >= trace_level;
    // The reply carries no "OUTPUT": the text is kept only for the trace.
    task->output.keep_output(tracing);
    task->start();
    task->wait_done();

    task->take_new_output();
    // A tool that fails without an error block still said something last
    // (on standard error, or plainly on standard output): the answer
    // carries that line.
    const std::string last_line = task->exit_code() != 0 ? task->failure_line() : std::string();
    Tree record = task->output.take();
    if (tracing)
        config_.logger.trace(msg::output_traced + record.get<std::string>("OUTPUT", ""));
    record.erase("OUTPUT");
    const std::pair<const char*, std::string> fields[] = {
        {"cmd", task->cmd},     {"host", task->host},       {"username", task->username},
        {"qcf", task->qcf},     {"started", ""},            {"errorcode", std::to_string(task->exit_code())},
    };
    for (const auto& field : fields)
        record.push_back(Tree::value_type(field.first, Tree(field.second)));
    if (!last_line.empty())
        record.push_back(Tree::value_type("last_line", Tree(last_line)));
    return answer_text(record);
}

}  // namespace agent
