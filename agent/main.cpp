// zovagent: the host agent and its one-shot modes.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/property_tree/ptree.hpp>

#include "agent/agent_config.h"
#include "agent/pusher.h"
#include "agent/repo.h"
#include "agent/session.h"
#include "https/server.h"
#include "https/tls_context.h"
#include "runtime/memfile.h"
#include "runtime/pid_store.h"
#include "runtime/program_folder.h"
#include "runtime/resources.h"

namespace asio = boost::asio;
using agent::AgentConfig;
using boost::property_tree::ptree;

namespace {

const char* const pid_store_name = "zovagent";

// The event loop of the start mode, for on_signal.
asio::io_context* g_io = nullptr;
// Set by on_signal; the start mode then ends the process without tearing
// down objects that connection and task threads may still be using.
bool g_terminated = false;

// Runs on the event loop (through a signal set), never inside the signal
// handler itself.
void on_signal(int)
{
    PidStore::remove(pid_store_name);
    std::signal(SIGTERM, SIG_IGN);
    g_terminated = true;
    if (g_io)
        g_io->stop();
}

// What a start did to the pid store, so that a start that fails does not
// leave the store naming a process that is gone. An object left behind by an
// earlier run is taken over without a word.
class PidClaim {
public:
    void create()
    {
        try {
            PidStore::create(pid_store_name);
            created_ = true;
        } catch (const std::exception& e) {
            if (!PidStore::is_already_exists(e))
                throw;
            try {
                previous_ = PidStore::read_pid(pid_store_name);
            } catch (const std::exception&) {
            }
        }
    }

    void store_own_pid()
    {
        PidStore::store_pid(pid_store_name, static_cast<uint32_t>(::getpid()));
        stored_ = true;
    }

    // Puts the store back as it was before this start.
    void undo() noexcept
    {
        if (created_) {
            PidStore::remove(pid_store_name);
        } else if (stored_ && previous_) {
            try {
                PidStore::store_pid(pid_store_name, *previous_);
            } catch (const std::exception&) {
            }
        }
        created_ = stored_ = false;
    }

private:
    bool created_ = false;
    bool stored_ = false;
    std::optional<uint32_t> previous_;
};

// Lets the Pusher's thread finish its tick and waits for it.
void stop_pusher(agent::Pusher& pusher)
{
    pusher.running = 0;
    while (pusher.finished.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Resolves the listener address and writes its numeric form back; false
// when nothing resolves.
bool resolve_listener(AgentConfig& config, asio::io_context& io)
{
    asio::ip::tcp::resolver resolver(io);
    const auto results = resolver.resolve(config.get("general.listener_address"),
                                          config.get("general.listener_port"),
                                          asio::ip::tcp::resolver::address_configured);
    if (results.empty())
        return false;
    config.settings.put("general.listener_address", results.begin()->endpoint().address().to_string());
    return true;
}

// The start mode once the log runs: returns the exit status; throws on
// failure. Objects are declared so that the Pusher goes before the
// repository and the event loop it borrows.
int serve(AgentConfig& config, PidClaim& claim)
{
    Logger& log = config.logger;
    const std::string repo_path = config.get("general.repo");
    log.debug("Used repo: " + repo_path);
    agent::Repo repo(repo_path);
    ptree init;
    init.put("action", "init-repo");
    repo.execute(init);

    asio::io_context io;
    g_io = &io;
    std::optional<asio::signal_set> signals;
    if (config.settings.get<int>("no-detach", 0) == 0) {
        claim.create();
        log.stop();
        log.restart();
        claim.store_own_pid();
        signals.emplace(io, SIGTERM);
        signals->async_wait([](const boost::system::error_code& error, int signal_number) {
            if (!error)
                on_signal(signal_number);
        });
    }

    if (!resolve_listener(config, io)) {
        std::cerr << "listen IP not found" << std::endl;
        return 1;
    }
    {
        const ResourceBlob blob = find_resource(certificate_archive_id);
        MemFile cert_archive(blob.data, blob.size);
        apply_certificate_material(config, &cert_archive);
    }

    config.registry.insert("Repo", &repo);
    // The agent serves no static files: every archive lookup misses.
    MemFile no_files(nullptr, 0);
    config.registry.insert("MemFile", &no_files);

    Server server(io, &config, Server::session_factory<agent::Session>());
    agent::Pusher pusher(io, config.settings.get<int>("general.session_timeout"), repo, config);
    pusher.start();
    config.registry.insert("Pusher", &pusher);

    io.run();
    if (g_terminated) {
        log.stop();
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(0);
    }
    stop_pusher(pusher);
    return 0;
}

int start_mode(AgentConfig& config)
{
    PidClaim claim;
    int status = 1;
    try {
        const int opened = config.logger.init(
            "zovagent.log", config.get("general.logdir"),
            config.settings.get<uint64_t>("general.rotation_size"),
            config.settings.get<uint64_t>("general.max_logs"),
            config.settings.get<int>("general.debug"));
        if (opened == -1) {
            std::cerr << "There is a problem with log file" << std::endl;
            return 1;
        }
        status = serve(config, claim);
    } catch (const std::exception& e) {
        std::cerr << "Exception in main: " << e.what() << std::endl;
        status = 1;
    }
    g_io = nullptr;
    if (status != 0)
        claim.undo();
    return status;
}

int status_mode(AgentConfig& config)
{
    try {
        config.settings.put("pid", PidStore::read_pid(pid_store_name));
    } catch (const std::exception&) {
        std::cout << "zovagent not found" << std::endl;
    }
    return 0;
}

int stop_mode(AgentConfig& config)
{
    uint32_t pid = 0;
    try {
        pid = PidStore::read_pid(pid_store_name);
    } catch (const std::exception&) {
        std::cerr << "zovagent pid not found: " << std::endl;
        return 1;
    }
    config.settings.put("pid", pid);
    std::cout << "Not implemented in Windows" << pid << std::endl;
    return 0;
}

int killpid_mode()
{
    PidStore::remove(pid_store_name);
    std::cout << "zovagent pid has been deleted" << std::endl;
    return 0;
}

// Purge old finished tasks, or reset the repository.
int repo_mode(AgentConfig& config, int mode)
{
    ptree request;
    std::string done_message;
    if (mode == AgentConfig::mode_clear) {
        request.put("action", "reset-repo");
        done_message = "repository has been reset";
    } else {
        request.put("action", "purge-repo");
        request.put("par.days", config.get("purge"));
        done_message = "repository has been purged";
    }
    try {
        agent::Repo repo(config.get("general.repo"));
        const ptree reply = repo.execute(request);
        if (reply.get<std::string>("success", "") != "true")
            return 1;
    } catch (const std::exception& e) {
        std::cerr << "Exception in main: " << e.what() << std::endl;
        return 1;
    }
    std::cout << done_message << std::endl;
    return 0;
}

int dispatch(AgentConfig& config, int mode)
{
    switch (mode) {
    case AgentConfig::mode_start:
        return start_mode(config);
    case AgentConfig::mode_status:
        return status_mode(config);
    case AgentConfig::mode_stop:
        return stop_mode(config);
    case AgentConfig::mode_killpid:
        return killpid_mode();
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
    ignore_sigpipe();
    try {
        enter_executable_folder();
    } catch (const std::exception& e) {
        std::cerr << "Exception in main: " << e.what() << std::endl;
        return 1;
    }
    AgentConfig config(AgentConfig::default_config_file);
    g_config = &config;
    if (config.parse_command_line(argc, argv) == -1)
        return 1;
    const int mode = config.mode();
    if (mode != AgentConfig::mode_none) {
        if (config.read_config() == -1) {
            std::cerr << "There is a problem with config file" << std::endl;
            return 1;
        }
        if (config.apply_defaults() == -1)
            return 1;
    }
    return dispatch(config, mode);
}
