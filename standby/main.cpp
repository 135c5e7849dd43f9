// zovctl -- TEST AND DEMO STAND-IN for the product's command-line tool.
//
// The real zovctl lies outside this system; the agent only runs it. This
// program answers every command line of the agent's command table with
// plausible, self-consistent results so that tests and the demo can drive
// the whole road from the browser to a host without the product:
//   - output in the tagged form the agent reads: progress blocks and the
//     JSON result on standard output, error blocks on standard error, each
//     flushed as it happens (plain text without --mode GUI);
//   - exit code 0 on success; 1 unusable command line, 2 failed operation,
//     3 failure asked for by ZOVCTL_FAIL(_PLAIN), 4 gate waited for too long;
//   - a state folder (ZOVCTL_STATE_DIR, default "state" beside this
//     program) that keeps the QCFs and the simulated databases consistent
//     from one call to the next; with ZOVCTL_SHARED_DIR the QCFs live in
//     that folder, shared by the hosts of a pair.
// Test hooks, all from the environment: ZOVCTL_STEP_MS (pause between
// progress steps of long operations, default 1000), ZOVCTL_GATE (hold
// calls while that file exists), ZOVCTL_RECORD (append each call's
// arguments as one JSON array line), ZOVCTL_FAIL, ZOVCTL_FAIL_PLAIN, ZOVCTL_VERSION,
// ZOVCTL_HOSTNAME. standby/README.md lists the commands and their JSON.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "standby/command_line.h"
#include "standby/commands.h"
#include "standby/json_value.h"
#include "standby/pacer.h"
#include "standby/state_store.h"
#include "standby/tagged_writer.h"
#include "standby/tool_error.h"

namespace {

// ZOVCTL_RECORD: one line per call, written in one piece under a lock so
// that calls running side by side never mix their lines.
void record_call(const std::vector<std::string>& args)
{
    const char* path = std::getenv("ZOVCTL_RECORD");
    if (!path || !*path)
        return;
    standby::JsonValue line = standby::JsonValue::array();
    for (const auto& a : args)
        line.push(a);
    std::string text = line.dump() + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ::flock(fd, LOCK_EX);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    record_call(args);
    standby::TaggedWriter out(standby::CommandLine::wants_gui(args));
    try {
        standby::Invocation inv = standby::CommandLine::parse(args);
        if (inv.command == "help") {
            out.text(standby::CommandLine::usage());
            return 0;
        }
        standby::ToolSettings settings = standby::ToolSettings::from_environment();
        standby::StateStore store(standby::StateStore::default_folder(), standby::StateStore::shared_folder(),
                                  settings.hostname);
        standby::Pacer pacer;
        standby::Commands commands(out, store, pacer, std::move(settings));
        return commands.run(inv);
    } catch (const standby::ToolError& e) {
        if (e.plain())
            out.plain_error(e.what());
        else
            out.error(e.what());
        return e.exit_code();
    } catch (const std::exception& e) {
        out.error(std::string("Unexpected error: ") + e.what());
        return standby::ToolError::kFailed;
    }
}
