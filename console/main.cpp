// zovserver: the console server and its one-shot maintenance modes.

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "console/console_config.h"
#include "console/console_run.h"
#include "console/messages.h"
#include "console/repo.h"
#include "console/services.h"
#include "console/session.h"
#include "console/user_session.h"
#include "https/server.h"
#include "runtime/messages.h"
#include "transport/tls_context.h"
#include "runtime/daemon_program.h"
#include "runtime/memfile.h"
#include "runtime/pid_claim.h"
#include "runtime/resources.h"
#include "runtime/term_signal.h"

namespace asio = boost::asio;
using boost::property_tree::ptree;
using console::ConsoleConfig;

namespace {

const runtime::DaemonProgram program("zovserver");

// Run mode after the log: returns the exit status; throws on failure.
int serve(ConsoleConfig& config, runtime::PidClaim& claim)
{
    runtime::Logger& log = config.logger;
    console::Repo repo(runtime::DaemonProgram::used_repo(config));
    ptree init;
    // An "init-repo" action is run first, and only a reply whose "success" is exactly "true" lets
    // the server start.
    init.put("action", "init-repo");
    // A repository that cannot be read would fail every login: refuse.
    const ptree reply = repo.execute(init);
    if (reply.get<std::string>("success", "") != "true")
        throw std::runtime_error(reply.get<std::string>("response", console::msg::repo_unreadable));

    runtime::TermSignal::restore_default_stop_signals();
    asio::io_context io;
    // "no-detach" unset or 0 means detach: only then is the pid store object created, the own pid
    // stored and a TermSignal bound to io.
    const bool detach = config.settings.get<int>("no-detach", 0) == 0;
    if (detach)
        claim.create();
    log.restart();
    std::optional<runtime::TermSignal> term;
    if (detach) {
        claim.store_own_pid();
        term.emplace(io, program.name());
    }

    // On failure the message goes to standard error and serve returns 1, before anything is
    // registered or served.
    if (!transport::Listener::resolve_listener_address(io, config)) {
        std::cerr << runtime::msg::listen_address_unknown << std::endl;
        return 1;
    }
    const runtime::ResourceBlob web_blob = runtime::find_resource(runtime::web_archive_id);
    runtime::MemFile web_archive(web_blob.data, web_blob.size);
    transport::apply_installed_certificate_material(config);

    // The registry holds pointers to locals of serve; they stay valid because io.run() blocks
    // below until serving ends, and only then does serve return.
    config.registry.insert("Repo", &repo);
    config.registry.insert("MemFile", &web_archive);
    console::UserSession user_session(&config);
    config.registry.insert("UserSession", &user_session);
    // Made before the first reply, which carries it.
    console::ConsoleRun::id();

    const console::Services services = console::Services::registered(config, io);
    https::Server server(io, &config, https::Server::session_factory<console::Session>(services));
    // Returns only when io has no more work or is stopped; any received termination signal is then
    // reported through the log.
    io.run();
    if (term)
        term->end_if_received(log);
    return 0;
}

int run_mode(ConsoleConfig& config)
{
    // A start that finds an object left behind says so, then takes it over.
    runtime::PidClaim claim(program.name(), runtime::PidClaim::announced);
    // program.start is handed the claim together with serve, which it calls to do the serving.
    return program.start(config, claim, [&] { return serve(config, claim); });
}

// Reset the admin password, reset the repository, or purge old tasks.
int repo_mode(ConsoleConfig& config, int mode)
{
    ptree request;
    std::string done_message;
    // Both reset modes read the password that take_program_options stored under "reset-admin";
    // program_mode only passes the three repository modes, so the else branch is the purge.
    if (mode == ConsoleConfig::mode_reset_admin) {
        request.put("action", "reset-admin-pass");
        request.put("par.password", config.get("reset-admin"));
        done_message = console::msg::admin_reset;
    } else if (mode == ConsoleConfig::mode_clear) {
        request.put("action", "reset-repo");
        request.put("par.password", config.get("reset-admin"));
        done_message = console::msg::repo_reset;
    } else {
        request.put("action", "purge-repo");
        // The day count was stored as an int and is read back here as text.
        request.put("par.days", config.get("purge"));
        done_message = runtime::msg::repo_purged;
    }
    return runtime::DaemonProgram::repo_action<console::Repo>(config, request, done_message);
}

// The modes that depend on what the program serves.
int program_mode(ConsoleConfig& config, int mode)
{
    switch (mode) {
    case ConsoleConfig::mode_run:
        return run_mode(config);
    case ConsoleConfig::mode_reset_admin:
    case ConsoleConfig::mode_clear:
    case ConsoleConfig::mode_purge:
        return repo_mode(config, mode);
    // Every other mode, none among them, ends with 0 here.
    default:
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ConsoleConfig config(ConsoleConfig::default_config_file);
    return program.run(config, argc, argv, [&config](int mode) { return program_mode(config, mode); });
}
