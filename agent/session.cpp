/*
 * Serves one console request over the shared HTTPS session. answer() refuses anything but a POST
 * under "/api/run/", has judge_secret weigh the passphrase, marks the session signed in, registers
 * the console when the request names an agent id, then dispatches the command to a built-in or to
 * TableCommand. handle_request writes the resulting reply as JSON, gzipped on request, unless the
 * handler has already written its bytes itself. The body ceiling and the secret check depend only
 * on method and path.
 */
#include "agent/session.h"

#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "agent/console_entry.h"
#include "agent/download.h"
#include "agent/messages.h"
#include "agent/pusher.h"
#include "agent/table_command.h"
#include "https/codecs.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "runtime/log_line.h"
#include "runtime/secret_match.h"

namespace agent {

namespace {

const char* const api_prefix = "/api/run/";
// The header line of every answer, by which a console knows an agent.
const char* const agent_mark = "X-zovagent: yes\r\n";

constexpr int debug_level = 4;
constexpr int trace_level = 5;

bool is_api_call(const https::HttpMessage& head)
{
    // compare(0, 9, ...) takes the first nine characters, the length of "/api/run/"; a shorter
    // path such as "/api/ru" compares unequal and is refused.
    return head.method == "POST" && head.path.compare(0, 9, api_prefix) == 0;
}

}  // namespace

Session::Session(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
                 const Services& services)
    : https::Session(io, context, config), services_(services)
{
}

uint64_t Session::handle_request(int gzip_accepted)
{
    const Reply reply = answer();
    // A download writes its bytes itself, so only the count it reports is returned here.
    if (reply.is_sent())
        return reply.bytes_sent();
    return send_json(reply.body(), gzip_accepted);
}

Reply Session::answer()
{
    if (!is_api_call(request))
        return Reply::json(Reply::failure_body(msg::wrong_request));
    // Nothing about the command is read or logged until this check passes.
    if (!judge_secret([this] { return passphrase_matches(request); }))
        return Reply::json(Reply::failure_body(msg::wrong_passphrase));
    signed_in();

    const std::string command = request.header("X-zovagent-command");
    if (config->logger.level() >= debug_level)
        config->logger.debug(msg::command_received + runtime::LogLine::escaped(command));
    const std::string host = peer_address();
    // Only a request that names an agent id registers its console; the others are served without
    // it.
    if (!request.header("X-zovagent-id").empty())
        register_console(host);

    // The built-in commands; any other goes to the settings' "api" table.
    static const std::map<std::string, Reply (Session::*)()> builtins = {
        {"get-file", &Session::download},
        {"get-host-info", &Session::host_info},
        {"launch-updates", &Session::launch_updates},
    };
    const auto builtin = builtins.find(command);
    if (builtin != builtins.end())
        return (this->*builtin->second)();
    // Any other name, known or not, goes to TableCommand, which answers an unknown one with a
    // failure body.
    return Reply::json(TableCommand(*config, services_, request, host).run(command));
}

Reply Session::download()
{
    return Download(*config, request).send([this](std::string_view bytes) { return write(bytes); });
}

Reply Session::host_info()
{
    return Reply::json(
        Reply::success_body("{\"os\":\"" + config->get("os") + "\",\"version\":\"" + config->get("ver") + "\"}"));
}

Reply Session::launch_updates()
{
    // The updates are started through the Pusher, and success is answered with an empty body.
    services_.pusher.launch_updates();
    return Reply::json(Reply::success_body(""));
}

uint64_t Session::body_ceiling(const https::HttpMessage& head)
{
    // The same whatever the passphrase: a ceiling that followed it would
    // answer a guess without the throttle.
    return is_api_call(head) ? form_ceiling() : guest_ceiling();
}

bool Session::carries_secret(const https::HttpMessage& head) const
{
    return is_api_call(head);
}

std::string Session::busy_reply(const https::HttpMessage&) const
{
    const std::string body = Reply::failure_body(msg::agent_busy);
    // Head and body are sent together as one string and never gzipped.
    return json_head(body.size(), agent_mark, false) + body;
}

bool Session::passphrase_matches(const https::HttpMessage& head) const
{
    // The passphrase header is compared with the "general.passphrase" setting.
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
    // When "general.retrycount" is missing or is not an integer, the retry budget is 1.
    try {
        entry.retry_budget = config->settings.get<int>("general.retrycount");
    } catch (const std::exception&) {
        entry.retry_budget = 1;
    }
    if (config->logger.level() >= debug_level)
        config->logger.debug(msg::console_registered + runtime::LogLine::escaped(host));
    services_.pusher.register_console(std::move(entry));
}

uint64_t Session::send_json(const std::string& reply, int gzip_accepted)
{
    // Only a gzip_accepted value of exactly 1 compresses the reply; any other value sends plain
    // text.
    const std::string body = gzip_accepted == 1 ? runtime::gzip_string(reply) : reply;
    const std::string text = json_head(body.size(), agent_mark, gzip_accepted == 1) + body;
    if (config->logger.level() >= trace_level) {
        config->logger.trace(msg::reply_traced + runtime::LogLine::escaped(text));
        // The inflated body is traced too; if inflating fails, only that trace line is dropped.
        if (gzip_accepted == 1) {
            try {
                config->logger.trace(runtime::msg::inflated_reply_traced + runtime::LogLine::escaped(runtime::gunzip_string(body)));
            } catch (const std::exception&) {
            }
        }
    }
    // Returns the number of bytes written for head and body.
    return write(text);
}

}  // namespace agent
