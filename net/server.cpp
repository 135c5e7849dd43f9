/*
 * Connects the listener to sessions: its factory makes one Session per accepted connection,
 * sharing the io_context and the config.
 */
#include "net/server.h"

#include "net/session.h"

namespace asio = boost::asio;

namespace net {

Server::Server(asio::io_context& io, runtime::Config* config)
    : listener_(io, *config, [&io, config](asio::ssl::context& context) -> std::unique_ptr<transport::Connection> {
          return std::make_unique<Session>(io, context, config);
      })
{
}

}  // namespace net
