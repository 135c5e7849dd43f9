#include "agent/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agent/console_entry.h"
#include "agent/pusher.h"
#include "agent/repo.h"
#include "agent/task.h"
#include "agent/task_groups.h"
#include "agent/temp_json_file.h"
#include "https/codecs.h"
#include "runtime/json.h"
#include "runtime/shell_quote.h"
#include "runtime/config.h"
#include "runtime/secret_match.h"
#include "runtime/guess_throttle.h"
#include "runtime/gzip.h"
#include "runtime/path_inside.h"
#include "runtime/unique_fd.h"

namespace fs = std::filesystem;

namespace agent {

namespace {

using Tree = boost::property_tree::ptree;

const char* const reply_wrong_request =
    "{\"success\": false,\"response\": \"wrong request\",\"data\":[]}";
const char* const reply_wrong_passphrase =
    "{\"success\": false,\"response\": \"wrong passphrase\",\"data\":[]}";
const char* const reply_no_command =
    "{\"success\": false,\"response\": \"no command found\",\"data\":[]}";
const char* const reply_launch_updates =
    "{\"success\": true,\"response\": \"operation has been executed successfully\",\"data\":[]}";
const char* const reply_not_stored =
    "{\"success\": false,\"response\": \"problem during adding task\",\"data\":[]}";
const char* const reply_json_not_written =
    "{\"success\": false,\"response\": \"temporary JSON file could not be written: ";
const char* const reply_refused_file =
    "{\"success\": false,\"response\": \"file refused: only regular files in the download folder are sent\",\"data\":[]}";
const char* const reply_not_done =
    "{\"success\": false,\"response\": \"operation has not been executed successfully\",\"data\":[]}";
const char* const reply_bad_pid =
    "{\"success\": false,\"response\": \"invalid parameter pid\",\"data\":[]}";
const char* const executed = "operation has been executed successfully";

const char* const api_prefix = "/api/run/";

constexpr int debug_level = 4;
// Bytes of a downloaded file read and written at a time.
constexpr std::size_t download_piece_size = 256 * 1024;
constexpr int trace_level = 5;

std::string host_info_reply(const runtime::Config& config)
{
    return "{\"success\": true,\"response\": \"operation has been executed successfully\",\"data\":[{\"os\":\"" +
           config.get("os") + "\",\"version\":\"" + config.get("ver") + "\"}]}";
}

std::string stored_reply(const std::string& taskid)
{
    return "{\"success\": true,\"response\": \"operation has been executed successfully\",\"data\":[{\"taskid\":" +
           taskid + "}]}";
}

// text with every character that could end a header line or the quoted
// file name replaced.
std::string header_safe(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"')
            c = '_';
    }
    return out;
}

// A download name, opened: fd holds nothing when the file cannot be opened
// (it is missing, for one) or when the name is refused.
struct DownloadFile {
    runtime::UniqueFd fd;
    bool refused = false;
    uint64_t size = 0;   // at the check
};

// Opens name for reading when it is a regular file under root. A name that
// lies outside root, by its words or by the real path of the file opened
// (so a link swapped in meanwhile changes nothing), or that is no regular
// file, is refused; a name under root that cannot be opened is not.
DownloadFile open_download(const std::string& name, const std::string& root)
{
    DownloadFile out;
    out.refused = true;
    if (name.empty() || root.empty() || name.find('\0') != std::string::npos)
        return out;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        return out;
    const fs::path asked = fs::weakly_canonical(fs::absolute(name, ec), ec);
    if (ec || !runtime::path_inside(canonical_root, asked))
        return out;
    runtime::UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        out.refused = false;
        return out;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return out;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
    if (ec || !runtime::path_inside(canonical_root, real))
        return out;
    out.refused = false;
    out.size = static_cast<uint64_t>(status.st_size);
    out.fd = std::move(file);
    return out;
}

// Reads up to size bytes of fd into out, fewer only at the end of the file;
// -1 on a read error.
ssize_t read_full(int fd, char* out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty())
                words.push_back(std::exchange(word, std::string()));
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// line with every occurrence of each non-empty secret, and the value of any
// password option, replaced by the mask: a tool may echo what it was given.
std::string without_secrets(std::string line, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (std::size_t at = line.find(secret); at != std::string::npos;
             at = line.find(secret, at + std::char_traits<char>::length(Task::password_mask)))
            line.replace(at, secret.size(), Task::password_mask);
    }
    return Task::mask_command(line);
}

bool succeeded(const Tree& reply)
{
    return reply.get<std::string>("success", "") == "true";
}

}  // namespace

std::string Session::shell_quote(const std::string& text)
{
    return runtime::shell_quote(text);
}

bool Session::all_digits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool Session::runs_service_manager(const std::string& program)
{
    const std::string first = program.substr(0, program.find(' '));
    const std::size_t slash = first.rfind('/');
    return first.substr(slash == std::string::npos ? 0 : slash + 1) == "zovsmgr";
}

Session::CommandLine Session::build_command_line(const std::string& program, const CommandFields& fields)
{
    CommandLine line{program, program, {}};
    if (!fields.optional.empty()) {
        line.masked += " " + fields.optional;
        for (const auto& word : split_words(fields.optional))
            line.real += " " + shell_quote(word);
    }
    line.real += " --mode GUI ";
    line.masked += " --mode GUI ";
    if (!fields.pid.empty()) {
        line.real += " -a pid=" + shell_quote(fields.pid);
        line.masked += " -a pid=" + fields.pid;
    }
    if (!fields.user.empty()) {
        line.real += " -u " + shell_quote(fields.user);
        line.masked += " -u \"" + fields.user + "\"";
    }
    if (!fields.password.empty()) {
        if (runs_service_manager(program))
            line.environment.push_back(std::string(service_password_variable) + "=" + fields.password);
        else
            line.real += " -p " + shell_quote(fields.password);
        line.masked += std::string(" -p \"") + Task::password_mask + "\"";
    }
    if (!fields.json_path.empty()) {
        line.real += " -j " + shell_quote(fields.json_path);
        line.masked += " -j \"" + fields.json_path + "\"";
    }
    if (!fields.qcf_name.empty()) {
        line.real += " -d " + shell_quote(fields.qcf_name);
        line.masked += " -d " + fields.qcf_name;
    }
    return line;
}

uint64_t Session::handle_request(int gzip_accepted)
{
    uint64_t download_bytes = 0;
    const std::string reply = route(gzip_accepted, download_bytes);
    if (reply.empty())
        return download_bytes;
    return send_json(reply, gzip_accepted);
}

// The JSON answer to the request, or "" after a download was sent (its byte
// count in download_bytes).
std::string Session::route(int, uint64_t& download_bytes)
{
    if (request.method != "POST" || request.path.compare(0, 9, api_prefix) != 0)
        return reply_wrong_request;
    switch (guesses().attempt(peer_address(), [this] { return passphrase_matches(request); })) {
    case runtime::GuessThrottle::Verdict::accepted:
        break;
    case runtime::GuessThrottle::Verdict::refused:
        return reply_wrong_passphrase;
    case runtime::GuessThrottle::Verdict::dropped:
        throw std::runtime_error("too many wrong passphrases, connection dropped");
    }
    signed_in();

    const std::string command = request.header("X-zovagent-command");
    if (config->logger.level() >= debug_level)
        config->logger.debug("Command: " + runtime::Logger::escaped(command));
    const std::string host = peer_address();
    if (!request.header("X-zovagent-id").empty())
        register_console(host);

    if (command == "get-file")
        return send_download(download_bytes);
    if (command == "get-host-info")
        return host_info_reply(*config);
    if (command == "launch-updates") {
        pusher().launch_updates();
        return reply_launch_updates;
    }
    return run_table_command(command, host);
}

uint64_t Session::body_ceiling(const https::HttpMessage& head)
{
    // The same whatever the passphrase: a ceiling that followed it would
    // answer a guess without the throttle.
    return head.method == "POST" && head.path.compare(0, 9, api_prefix) == 0 ? form_ceiling()
                                                                          : guest_ceiling();
}

std::string Session::busy_reply(const https::HttpMessage&) const
{
    const std::string body = reply_not_done;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\nX-zovagent: yes\r\n\r\n" + body;
}

bool Session::passphrase_matches(const https::HttpMessage& head) const
{
    return runtime::secrets_match(head.header("X-zovagent-passphrase"), config->get("general.passphrase"));
}

void Session::register_console(const std::string& host)
{
    ConsoleEntry entry;
    entry.host = host;
    entry.port = request.header("X-quorserver-server-port");
    entry.session_id = request.header("X-quorserver-server-session_id");
    entry.agent_id = request.header("X-zovagent-id");
    entry.last_update = https::url_decode(request.header("X-zovagent-last-update"));
    entry.initialised = 0;
    try {
        entry.retry_budget = config->settings.get<int>("general.retrycount");
    } catch (const std::exception&) {
        entry.retry_budget = 1;
    }
    if (config->logger.level() >= debug_level)
        config->logger.debug("Adding web server to pusher: " + runtime::Logger::escaped(host));
    pusher().register_console(std::move(entry));
}

std::string Session::run_table_command(const std::string& command, const std::string& host)
{
    const auto api = config->settings.get_child_optional("api");
    if (!api)
        return reply_no_command;
    const auto row = api->find(command);
    if (row == api->not_found())
        return reply_no_command;

    CommandFields fields;
    fields.optional = request.param("optional");
    fields.pid = request.param("pid");
    fields.user = request.param("u");
    fields.password = request.param("p");
    fields.qcf_name = request.param("qcf_name");
    // A process id goes onto the line as a number or not at all.
    if (!fields.pid.empty() && !all_digits(fields.pid))
        return reply_bad_pid;

    std::optional<TempJsonFile> json_file;
    const std::string json = request.param("json");
    if (!json.empty()) {
        // The tool would find its input missing or cut short: nothing runs.
        try {
            json_file.emplace(config->get("general.tmpdir"), json);
        } catch (const std::exception& e) {
            config->logger.error(std::string("temporary JSON file could not be written: ") + e.what());
            return reply_json_not_written + std::string(e.what()) + "\",\"data\":[]}";
        }
        fields.json_path = json_file->path();
        if (config->logger.level() >= debug_level)
            config->logger.debug("Creating json file: " + runtime::Logger::escaped(fields.json_path));
    }

    const std::string program = config->get("general.workdir") + "/" + row->second.data();
    const CommandLine line = build_command_line(program, fields);
    if (config->logger.level() >= debug_level)
        config->logger.debug("Real Command: " + runtime::Logger::escaped(line.masked));

    if (request.param("detachable") == "yes")
        return run_detachable(line, json_file, host);
    return run_synchronous(line, json_file, host);
}

namespace {

// A task for line whose temporary JSON file (if any) it owns from here on.
std::unique_ptr<Task> make_task(const runtime::Config& config, const Session::CommandLine& line,
                                std::optional<TempJsonFile>& file, const std::string& host,
                                const https::HttpMessage& request)
{
    auto task = std::make_unique<Task>(line.real, config.get("general.tags"),
                                       config.number<uint64_t>("general.buffer_size", 65536));
    task->cmd = line.masked;
    task->runner.environment = line.environment;
    task->qcf = request.param("qcf_name");
    task->username = request.param("username");
    task->host = host;
    if (file)
        task->json_file = file->release();
    return task;
}

}  // namespace

std::string Session::run_detachable(const CommandLine& line, std::optional<TempJsonFile>& json_file,
                                    const std::string& host)
{
    std::unique_ptr<Task> task = make_task(*config, line, json_file, host, request);

    // Stored first: a task that cannot be recorded never runs, so no child
    // ever goes unreported.
    Tree add;
    add.put("action", "add-task");
    add.put("par.cmd", line.masked);
    add.put("par.username", request.param("username"));
    add.put("par.qcf", request.param("qcf_name"));
    add.put("par.host", host);
    Tree added;
    try {
        added = agent_repo().execute(add);
    } catch (const std::exception& e) {
        // The task is never started: no child runs without its row.
        config->logger.error(std::string("problem during adding task: ") + e.what());
    }

    std::string reply = reply_not_stored;
    if (succeeded(added)) {
        task->id = added.get<std::string>("result.taskid", "");
        // The child's group is stored as it starts, so that a later start
        // of the agent can end it should this one be killed meanwhile.
        Repo& repo = agent_repo();
        task->runner.on_spawn = [&repo, id = task->id, log = &config->logger](pid_t pid) {
            try {
                TaskGroups::record(repo, id, pid);
            } catch (const std::exception& e) {
                log->error(std::string("cannot store the process group of task ") + id + ": " + e.what());
            }
        };
        task->started = added.get<std::string>("result.started", "");
        try {
            task->start();
        } catch (...) {
            // No child ran: close the stored row so no console waits for it.
            Tree close;
            close.put("action", "close-task");
            close.put("par.taskid", task->id);
            close.put("par.status", "1");
            close.put("par.errors", "null");
            close.put("par.progress", "null");
            close.put("par.json", "null");
            agent_repo().execute(close);
            throw;
        }
        reply = stored_reply(task->id);
        pusher().add_task(std::move(task));
    }

    Tree purge;
    purge.put("action", "autopurge");
    purge.put("par.count", config->get("general.autopurge"));
    try {
        agent_repo().execute(purge);
    } catch (const std::exception& e) {
        // The answer stands: the task is stored, or nothing was started.
        config->logger.error(std::string("autopurge: ") + e.what());
    }
    return reply;
}

std::string Session::run_synchronous(const CommandLine& line, std::optional<TempJsonFile>& json_file,
                                     const std::string& host)
{
    std::unique_ptr<Task> task = make_task(*config, line, json_file, host, request);
    const bool tracing = config->logger.level() >= trace_level;
    // The reply carries no "OUTPUT": the text is kept only for the trace.
    task->output.keep_output(tracing);
    task->start();
    task->wait_done();

    task->take_new_output();
    // A tool that fails without an error block still said something last
    // (on standard error, or plainly on standard output): the answer
    // carries that line, without the secrets of this request.
    std::string last_line;
    if (task->exit_code() != 0)
        last_line = without_secrets(task->output.last_loose_line(),
                                    {request.param("p"), config->get("general.passphrase"),
                                     request.header("X-quorserver-server-session_id")});
    Tree snapshot = task->output.take();
    if (tracing)
        config->logger.trace("Output look: " + snapshot.get<std::string>("OUTPUT", ""));
    snapshot.erase("OUTPUT");

    Tree record;
    record.swap(snapshot);
    const std::pair<const char*, std::string> fields[] = {
        {"cmd", task->cmd},     {"host", task->host},       {"username", task->username},
        {"qcf", task->qcf},     {"started", ""},            {"errorcode", std::to_string(task->exit_code())},
    };
    for (const auto& field : fields)
        record.push_back(Tree::value_type(field.first, Tree(field.second)));
    if (!last_line.empty())
        record.push_back(Tree::value_type("last_line", Tree(last_line)));

    Tree data;
    data.push_back(Tree::value_type("", record));
    Tree answer;
    answer.add_child("data", data);
    answer.put("success", "true");
    answer.put("response", executed);
    return runtime::ptree_to_json(answer);
}

std::string Session::send_download(uint64_t& written)
{
    const std::string name = request.param("filename");
    config->logger.debug("full file name: " + runtime::Logger::escaped(name));
    const std::size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    config->logger.debug("file name: " + runtime::Logger::escaped(base));

    std::string root = config->get(download_root_key);
    if (root.empty())
        root = config->get("general.workdir");
    DownloadFile opened = open_download(name, root);
    if (opened.refused) {
        config->logger.warning("get-file refused: " + runtime::Logger::escaped(name));
        return reply_refused_file;
    }
    const runtime::UniqueFd file = std::move(opened.fd);
    uint64_t size = opened.size;
    // The file goes out piece by piece; the first piece is read before the
    // head, so a file that cannot be read at all is answered as empty.
    std::unique_ptr<char[]> piece(new char[download_piece_size]);
    ssize_t got = 0;
    if (file.get() >= 0 && size > 0)
        got = read_full(file.get(), piece.get(), static_cast<std::size_t>(std::min<uint64_t>(size, download_piece_size)));
    if (got <= 0)
        size = 0;

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" +
                             header_safe(base) + "\"\r\nX-zovagent: yes\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    written = write(head);
    uint64_t left = size;
    while (left > 0) {
        // A file that shrank or failed meanwhile: the connection ends short of
        // the length promised, so the client cannot take it for complete.
        if (got <= 0)
            throw std::runtime_error("download of " + runtime::Logger::escaped(name) + " cut short: file read failed");
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(got)));
        written += write(std::string_view(piece.get(), n));
        left -= n;
        if (left > 0)
            got = read_full(file.get(), piece.get(), static_cast<std::size_t>(std::min<uint64_t>(left, download_piece_size)));
    }
    return "";
}

uint64_t Session::send_json(const std::string& reply, int gzip_accepted)
{
    const std::string body = gzip_accepted == 1 ? runtime::gzip_string(reply) : reply;
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nContent-Type: application/json\r\nX-zovagent: yes\r\n" +
                             (gzip_accepted == 1 ? "Content-Encoding: gzip\r\n\r\n" : "\r\n") + body;
    if (config->logger.level() >= trace_level) {
        config->logger.trace("Respond : " + runtime::Logger::escaped(text));
        if (gzip_accepted == 1) {
            try {
                config->logger.trace("decompressed respond: " + runtime::Logger::escaped(runtime::gunzip_string(body)));
            } catch (const std::exception&) {
            }
        }
    }
    return write(text);
}

Pusher& Session::pusher() const
{
    return *config->registry.get<Pusher>("Pusher");
}

Repo& Session::agent_repo() const
{
    return *repo_as<Repo>();
}

}  // namespace agent
