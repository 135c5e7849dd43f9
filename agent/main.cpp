// zovagent: the host agent and its one-shot modes.

#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "agent/agent_config.h"
#include "agent/messages.h"
#include "agent/pusher.h"
#include "agent/repo.h"
#include "agent/services.h"
#include "agent/session.h"
#include "agent/task.h"
#include "agent/task_groups.h"
#include "agent/temp_json_file.h"
#include "https/server.h"
#include "runtime/messages.h"
#include "transport/tls_context.h"
#include "runtime/daemon_program.h"
#include "runtime/pid_claim.h"
#include "runtime/term_signal.h"

namespace asio = boost::asio;
using agent::AgentConfig;
using boost::property_tree::ptree;

namespace {

const runtime::DaemonProgram program("zovagent");

// How long the children of running tasks get to end after a SIGTERM at a
// stop before they are killed.
constexpr std::chrono::milliseconds child_stop_grace(2000);

// The start mode once the log runs: returns the exit status; throws on
// failure. Objects are declared so that the Pusher goes before the
// repository and the event loop it borrows.
int serve(AgentConfig& config, runtime::PidClaim& claim)
{
    runtime::Logger& log = config.logger;
    agent::Repo repo(runtime::DaemonProgram::used_repo(config));
    // Children of tasks that an earlier run left running (it was killed)
    // are ended before their rows are closed.
    agent::TaskGroups::end_left_over(repo, log);
    ptree init;
    init.put("action", "init-repo");
    repo.execute(init);

    runtime::TermSignal::restore_default_stop_signals();
    asio::io_context io;
    std::optional<runtime::TermSignal> term;
    if (config.settings.get<int>("no-detach", 0) == 0) {
        claim.create();
        log.stop();
        log.restart();
        claim.store_own_pid();
        term.emplace(io, program.name());
    }

    if (!transport::Listener::resolve_listener_address(io, config)) {
        std::cerr << runtime::msg::listen_address_unknown << std::endl;
        return 1;
    }
    transport::apply_installed_certificate_material(config);

    // Input files of children that a killed agent could not remove.
    const int left_over = agent::TempJsonFile::remove_left_over(config.get("general.tmpdir"));
    if (left_over > 0)
        log.warning(agent::msg::temp_files_removed + std::to_string(left_over));

    config.registry.insert("Repo", &repo);
    // Declared before the listener, so that no connection outlives it.
    agent::Pusher pusher(io, config.settings.get<int>("general.session_timeout"), repo, config);
    config.registry.insert("Pusher", &pusher);

    const agent::Services services = agent::Services::registered(config);
    https::Server server(io, &config, https::Server::session_factory<agent::Session>(services));
    pusher.start();

    io.run();
    if (term && term->received()) {
        // Nothing of the tasks' state is lost: children are ended and
        // every end is stored before the process goes.
        agent::Task::end_all_children(child_stop_grace);
        pusher.close_all();
        term->end_if_received(log);
    }
    pusher.stop();
    return 0;
}

int start_mode(AgentConfig& config)
{
    // An object left behind by an earlier run is taken over without a word.
    runtime::PidClaim claim(program.name(), runtime::PidClaim::silent);
    return program.start(config, claim, [&] { return serve(config, claim); });
}

// Purge old finished tasks, or reset the repository.
int repo_mode(AgentConfig& config, int mode)
{
    ptree request;
    std::string done_message;
    if (mode == AgentConfig::mode_clear) {
        request.put("action", "reset-repo");
        done_message = agent::msg::repo_reset;
    } else {
        request.put("action", "purge-repo");
        request.put("par.days", config.get("purge"));
        done_message = runtime::msg::repo_purged;
    }
    return runtime::DaemonProgram::repo_action<agent::Repo>(config, request, done_message);
}

// The modes that depend on what the program serves.
int program_mode(AgentConfig& config, int mode)
{
    switch (mode) {
    case AgentConfig::mode_start:
        return start_mode(config);
    case AgentConfig::mode_purge:
    case AgentConfig::mode_clear:
        return repo_mode(config, mode);
    default:
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    AgentConfig config(AgentConfig::default_config_file);
    return program.run(config, argc, argv, [&config](int mode) { return program_mode(config, mode); });
}
