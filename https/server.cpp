#include "https/server.h"

#include <cerrno>
#include <chrono>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "https/tls_context.h"
#include "runtime/config.h"
#include "runtime/memfile.h"

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::acceptor Server::open_acceptor(asio::io_context& io, Config& config)
{
    const std::string address_text = config.settings.get<std::string>("general.listener_address");
    const unsigned short port = config.settings.get<unsigned short>("general.listener_port");

    boost::system::error_code ec;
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
        config.settings.put("general.listener_port", std::to_string(bound.port()));
        std::ostringstream line;
        line << listening_line << bound;
        config.logger.write(line.str());
    }
    return acceptor;
}

bool Server::resolve_listener_address(asio::io_context& io, Config& config)
{
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(config.get("general.listener_address"),
                                          config.get("general.listener_port"),
                                          tcp::resolver::address_configured);
    if (results.empty())
        return false;
    config.settings.put("general.listener_address",
                        results.begin()->endpoint().address().to_string());
    return true;
}

Server::Server(asio::io_context& io_context, Config* configuration, SessionFactory make_session)
    : config(configuration),
      io(&io_context),
      make_session_(std::move(make_session)),
      limits_(ConnectionLimits::make(
          configuration->number<uint64_t>(ConnectionLimits::per_address_key, ConnectionLimits::default_per_address),
          configuration->number<uint64_t>(ConnectionLimits::total_key, ConnectionLimits::default_total))),
      retry_timer_(io_context),
      acceptor(open_acceptor(io_context, *configuration)),
      sslContext(make_tls_context())
{
    repo = config->registry.lookup("Repo");
    memFile = config->registry.get<MemFile>("MemFile");
    // The connection limits are read by every session; a bad value fails here.
    config->number<uint64_t>(Session::io_timeout_key, Session::default_io_timeout_ms);
    config->number<uint64_t>(Session::max_body_key, Session::default_max_body_size);
    config->number<uint64_t>(Session::request_timeout_key, Session::default_request_timeout_ms);
    config->number<uint64_t>(Session::refusal_delay_key, Session::default_refusal_delay_ms);
    config->logger.debug("Setting connection up");
    acceptor.non_blocking(false);
    configure_server_context(sslContext, *config, [this] { return get_password(); });
    config->logger.debug("Start accepting connection");
    start_accept();
}

Server::~Server()
{
    stop();
}

void Server::stop()
{
    *alive_ = false;
    boost::system::error_code ignored;
    retry_timer_.cancel();
    acceptor.close(ignored);
    live_->stop();
}

std::string Server::get_password() const
{
    return config->get("general.certkey");
}

void Server::start_accept()
{
    try {
        pending_ = make_session_(*io, sslContext, config);
    } catch (const std::exception& e) {
        config->logger.error(std::string("Cannot create session: ") + e.what());
        accept_later();
        return;
    }
    acceptor.async_accept(pending_->socket(), [this, alive = alive_](const boost::system::error_code& ec) {
        if (*alive)
            handle_accept(ec);
    });
}

void Server::accept_later()
{
    retry_timer_.expires_after(std::chrono::milliseconds(100));
    retry_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
        if (*alive && !ec)
            start_accept();
    });
}

void Server::handle_accept(const boost::system::error_code& error)
{
    std::unique_ptr<Session> session = std::move(pending_);
    if (!error) {
        accept_failing_ = false;
        admit(std::move(session));
        start_accept();
        return;
    }
    session.reset();
    if (!acceptor.is_open())
        return;   // the server is closing
    if (error == asio::error::no_descriptors || (error.category() == boost::system::system_category() && error.value() == ENFILE) ||
        error == asio::error::no_buffer_space || error == asio::error::no_memory) {
        // The waiting connection stays queued: accepting again at once would spin.
        if (!accept_failing_)
            config->logger.warning("Cannot accept connections for now: " + error.message());
        accept_failing_ = true;
        accept_later();
        return;
    }
    start_accept();
}

void Server::admit(std::unique_ptr<Session> session)
{
    boost::system::error_code ec;
    const auto peer = session->socket().remote_endpoint(ec);
    const std::string address = ec ? std::string() : peer.address().to_string();
    std::string reason;
    auto slot = limits_->admit(address, reason);
    if (!slot) {
        config->logger.warning("Connection refused: " + reason);
        return;   // the session closes the connection
    }
    auto pass = live_->enter(session->socket().native_handle());
    if (!pass)
        return;   // stopping: the session closes the connection
    session->hold(std::move(slot));
    session.release()->start(std::move(pass));   // the session owns itself from here
}
