/*
 * Runs the TLS accept loop. The constructor derives the caps from the descriptor limit and
 * settings, opens the acceptor, sets up the server context and starts one accept. Each accept
 * fills the socket of a connection the factory made beforehand. handle_accept admits that
 * connection against the caps and starts the next accept; on a shortage of descriptors or memory
 * it retries through a 100 ms timer instead. Every completion handler holds alive_, which stop
 * clears, so a handler that runs after stop does nothing. stop closes the acceptor and the sockets
 * of connections waiting on the loop, then waits for those on threads.
 */
#include "transport/listener.h"

#include <cerrno>
#include <chrono>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/config.h"
#include "runtime/messages.h"
#include "transport/descriptor_limit.h"
#include "transport/listener_state.h"
#include "transport/tls_context.h"

namespace transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::shared_ptr<ConnectionLimits> caps_of(const runtime::Config& config)
{
    // Raised first, so the cap follows the soft limit actually in force after the raise.
    const std::size_t descriptors = DescriptorLimit::raise();
    const std::size_t per_address = config.number<std::size_t>(ConnectionLimits::per_address_key,
                                                               ConnectionLimits::default_per_address);
    // An unset total_key reads as 0, which connection_cap turns into the limit less the reserve.
    const std::size_t total =
        DescriptorLimit::connection_cap(config.number<std::size_t>(ConnectionLimits::total_key, 0), descriptors);
    return ConnectionLimits::make(per_address, total);
}

bool out_of_resources(const boost::system::error_code& error)
{
    // ENFILE, the system-wide table being full, has no named asio error here, so it is compared by
    // value in the system category.
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory ||
           (error.category() == boost::system::system_category() && error.value() == ENFILE);
}

}  // namespace

tcp::acceptor Listener::open_acceptor(asio::io_context& io, runtime::Config& config)
{
    const std::string address_text = config.settings.get<std::string>("general.listener_address");
    const unsigned short port = config.settings.get<unsigned short>("general.listener_port");

    boost::system::error_code ec;
    // Tried as IPv6 first, then IPv4; only numeric text parses, and when both fail the IPv4 error
    // is thrown.
    asio::ip::address address = asio::ip::make_address_v6(address_text, ec);
    if (ec)
        address = asio::ip::make_address_v4(address_text, ec);
    if (ec)
        throw boost::system::system_error(ec);

    tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    if (port == 0) {
        // The system's choice: kept as the setting (the console tells agents
        // where to push) and written to the log, which is where whoever
        // started the program learns it.
        const tcp::endpoint bound = acceptor.local_endpoint();
        // Stored as text, so later reads of general.listener_port see the bound port rather than
        // 0.
        config.settings.put("general.listener_port", std::to_string(bound.port()));
        std::ostringstream line;
        line << listening_line << bound;
        config.logger.write(line.str());
    }
    return acceptor;
}

bool Listener::resolve_listener_address(asio::io_context& io, runtime::Config& config)
{
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(config.get("general.listener_address"),
                                          config.get("general.listener_port"),
                                          tcp::resolver::address_configured);
    // resolve throws on a resolver error, so an empty result is the only way to get false.
    if (results.empty())
        return false;
    config.settings.put("general.listener_address",
                        results.begin()->endpoint().address().to_string());
    return true;
}

Listener::Listener(asio::io_context& io, runtime::Config& config, Factory make_connection)
    : config_(config),
      io_(io),
      make_connection_(std::move(make_connection)),
      limits_(caps_of(config)),
      state_(std::make_shared<ListenerState>(io, config.logger)),
      context_(make_tls_context()),
      retry_timer_(io),
      acceptor_(open_acceptor(io, config))
{
    config_.logger.debug(runtime::msg::listener_setting_up);
    acceptor_.non_blocking(false);
    // The password callback captures this, so it is usable only while the listener lives.
    configure_server_context(context_, config_, [this] { return get_password(); });
    config_.logger.debug(runtime::msg::listener_accepting);
    start_accept();
}

std::string Listener::get_password() const
{
    return config_.get("general.certkey");
}

std::size_t Listener::thread_hand_offs() const
{
    return state_->thread_hand_offs.load();
}

std::size_t Listener::loop_returns() const
{
    return state_->loop_returns.load();
}

Listener::~Listener()
{
    stop();
}

void Listener::stop()
{
    *alive_ = false;
    state_->running = false;
    boost::system::error_code ignored;
    retry_timer_.cancel();
    acceptor_.close(ignored);
    // Connections waiting on the loop end when their cancelled operations
    // complete, or with the loop; their sockets go now.
    for (Connection* connection : state_->on_loop) {
        // Each waiting connection's socket is cancelled and closed and its timer cancelled here,
        // on the loop's thread, which on_loop requires.
        auto& socket = connection->stream.lowest_layer();
        socket.cancel(ignored);
        socket.close(ignored);
        connection->timer_.cancel();
    }
    state_->on_loop.clear();
    // Runs after the loop-side connections are cut and blocks until every connection thread has
    // given back its pass.
    state_->live->stop();
}

void Listener::start_accept()
{
    try {
        // A fresh connection is made before each accept so that async_accept has a socket to fill;
        // if the factory throws, accepting pauses for the retry delay instead of ending.
        pending_ = make_connection_(context_);
    } catch (const std::exception& e) {
        config_.logger.error(runtime::msg::session_not_created + std::string(e.what()));
        accept_later();
        return;
    }
    // alive is copied into the handler, so it outlives the listener and lets a late completion
    // return untouched.
    acceptor_.async_accept(pending_->socket(), [this, alive = alive_](const boost::system::error_code& ec) {
        if (*alive)
            handle_accept(ec);
    });
}

void Listener::accept_later()
{
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    // A cancelled wait, as after stop, comes with ec set and does not restart accepting.
    retry_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
        if (*alive && !ec)
            start_accept();
    });
}

void Listener::handle_accept(const boost::system::error_code& error)
{
    // pending_ is emptied first, so whichever path follows, the next start_accept can fill it.
    std::unique_ptr<Connection> connection = std::move(pending_);
    if (!error) {
        accept_failing_ = false;
        admit(std::move(connection));
        start_accept();
        return;
    }
    connection.reset();
    // A closed acceptor means stop has run; no further accept is started, so the accept loop ends
    // here.
    if (!acceptor_.is_open())
        return;   // the listener is closing
    if (out_of_resources(error)) {
        // The waiting connection stays queued: accepting again at once would spin.
        if (!accept_failing_)
            config_.logger.warning(runtime::msg::accept_paused + error.message());
        accept_failing_ = true;
        accept_later();
        return;
    }
    // Any other error drops that connection and accepts again at once.
    start_accept();
}

void Listener::admit(std::unique_ptr<Connection> connection)
{
    std::string reason;
    // An empty slot means a cap refused the connection, and reason is filled in for the log.
    auto slot = limits_->admit(connection->peer_address(), reason);
    if (!slot) {
        config_.logger.warning(runtime::msg::connection_refused + reason);
        return;   // the connection closes with its session
    }
    // begin receives the connection's own shared_ptr with the shared state and the slot, so the
    // connection can outlive this call.
    std::shared_ptr<Connection> admitted(std::move(connection));
    admitted->begin(admitted, state_, std::move(slot));
}

}  // namespace transport
