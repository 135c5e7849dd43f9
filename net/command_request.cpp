#include "net/command_request.h"

#include "net/messages.h"
#include "net/net_config.h"
#include "net/utf8_carry.h"
#include "runtime/command_mask.h"
#include "runtime/config.h"
#include "runtime/messages.h"
#include "runtime/log_line.h"
#include "runtime/runner.h"

namespace net {

void CommandRequest::send_output(const std::string& data, Tree& frame)
{
    frame.clear();
    frame.put("success", "true");
    frame.put("type", "data");
    frame.put("data", data);
    config_.logger.trace(runtime::msg::output_traced + data);
    send(frame);
}

bool CommandRequest::relay_output(runtime::Runner& runner, Tree& frame)
{
    // A frame never ends inside a UTF-8 sequence: the client may check
    // each frame's text on its own.
    Utf8Carry carry;
    for (;;) {
        // Cleared before looking, so that what comes after wakes the wait.
        runner.clear_ready();
        const bool finished = runner.finished.load(std::memory_order_acquire) != 0;
        if (finished && runner.has_data() == 0)
            break;
        const runtime::OutputChunk chunk = runner.pop();
        if (chunk.length == 0) {
            // The client sends nothing more after its request: anything it
            // sends now is its end.
            if (!finished && runner.wait_ready(stream_.next_layer().socket().native_handle())) {
                config_.logger.warning(msg::client_gone);
                return false;
            }
            continue;
        }
        const std::string data = carry.take(chunk.view());
        if (!data.empty())
            send_output(data, frame);
    }
    const std::string rest = carry.flush();
    if (!rest.empty())
        send_output(rest, frame);
    if (!runner.error.empty()) {
        // No child ran (a work folder that is missing, for one): the client
        // reads why where the command's own messages would be.
        const std::string why = msg::cannot_run + runner.error;
        config_.logger.error(why);
        send_output(why + "\n", frame);
    }
    return true;
}

void CommandRequest::serve(Tree& request)
{
    send(acceptance());
    const std::string command = request.get<std::string>("command", "");
    config_.logger.trace(msg::got_command +
                         runtime::LogLine::escaped(runtime::mask_password_option(" " + command, "********").substr(1)));

    // The Runner holds a few chunks; a client that reads slowly makes the
    // writes of its output wait, and the command waits with it. A client that goes
    // (a write fails, or it closes its end) leaves the Runner, which ends the
    // command's process group.
    runtime::Runner runner(command, config_.number<uint64_t>(NetConfig::buffer_size_key, 1048576));
    runner.work_dir = config_.get("general.workdir");
    runner.start();

    Tree& frame = request;
    if (!relay_output(runner, frame))
        return;
    frame.clear();
    frame.put("success", "true");
    frame.put("type", "data");
    frame.put("data", "");
    frame.put("exit_code", std::to_string(runner.exit_code));
    config_.logger.trace(msg::exit_code + std::to_string(runner.exit_code));
    send(frame);
}

}  // namespace net
