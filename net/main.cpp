// zovnet: the network daemon, and its client for remote commands, file
// transfers and speed tests against another host's daemon.

#include <iostream>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "net/client.h"
#include "net/net_config.h"
#include "net/server.h"
#include "net/speed_test.h"
#include "runtime/daemon_program.h"
#include "runtime/messages.h"
#include "runtime/pid_claim.h"
#include "runtime/term_signal.h"
#include "transport/listener.h"
#include "transport/tls_context.h"

namespace asio = boost::asio;
using net::NetConfig;

namespace {

const runtime::DaemonProgram program("zovnet", NetConfig::log_file);

// The daemon mode once the log runs: returns the exit status; throws on
// failure (the caller reports it and undoes the claim).
int serve(NetConfig& config, runtime::PidClaim& claim)
{
    asio::io_context io;
    std::optional<runtime::TermSignal> term;
    if (config.settings.get<int>("no-detach", 0) == 0) {
        // An object left behind stops the start ("Process is working
        // already", "pid: " and its id); -d killpid removes it.
        if (!claim.create())
            return 1;
        claim.store_own_pid();
        term.emplace(io, program.name());
    }
    if (!transport::Listener::resolve_listener_address(io, config)) {
        std::cerr << runtime::msg::listen_address_unknown << std::endl;
        return 1;
    }
    // The listener and its connections on the loop, until the loop stops. A
    // stop by the signal ends the process at once, connections and all.
    net::Server server(io, &config);
    io.run();
    if (term)
        term->end_if_received(config.logger);
    return 0;
}

int start_mode(NetConfig& config)
{
    runtime::PidClaim claim(program.name(), runtime::PidClaim::refused);
    return program.start(config, claim, [&] { return serve(config, claim); });
}

// One request to another host's daemon: a file send, a remote command or a
// speed test. The exit status.
int client_mode(NetConfig& config, int mode)
{
    if (mode == NetConfig::mode_command)
        return net::Client(config, std::cout, std::cerr).run_command();
    if (mode == NetConfig::mode_file)
        return net::Client(config, std::cout, std::cerr).send_file();
    return net::SpeedTest(config, std::cout, std::cerr).run();
}

// The modes besides status, stop and killpid.
int program_mode(NetConfig& config, int mode)
{
    if (mode == NetConfig::mode_none)
        return 0;
    // The TLS material as PEM text: the daemon's certificate and key, and
    // the CA the client checks the daemon against.
    transport::apply_installed_certificate_material(config);
    if (mode == NetConfig::mode_start)
        return start_mode(config);
    if (NetConfig::is_client_mode(mode))
        return client_mode(config, mode);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    NetConfig config(NetConfig::default_config_file);
    return program.run(config, argc, argv, [&config](int mode) { return program_mode(config, mode); });
}
