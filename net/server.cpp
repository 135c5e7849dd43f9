#include "net/server.h"

#include <cerrno>
#include <chrono>

#include <boost/asio/error.hpp>

#include "https/server.h"
#include "net/tls_setup.h"
#include "runtime/config.h"

namespace asio = boost::asio;

namespace net {

Server::Server(asio::io_context& io_context, Config* configuration)
    : config(configuration),
      io(&io_context),
      acceptor(::Server::open_acceptor(io_context, *configuration)),
      sslContext(daemon_tls_context(*configuration, [this] { return get_password(); })),
      retry_timer_(io_context)
{
    config->logger.debug("Setting connection up");
    acceptor.non_blocking(false);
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
        pending_ = std::make_unique<Session>(*io, sslContext, config);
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
        if (auto pass = live_->enter(session->socket().native_handle()))
            session.release()->start(std::move(pass));   // the session owns itself from here
        start_accept();
        return;
    }
    session.reset();
    if (!acceptor.is_open())
        return;   // the server is closing
    const bool out_of_resources =
        error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory ||
        (error.category() == boost::system::system_category() && error.value() == ENFILE);
    if (out_of_resources)
        accept_later();   // accepting again at once would spin
    else
        start_accept();
}

}  // namespace net
