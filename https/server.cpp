#include "https/server.h"

#include "runtime/config.h"

namespace https {

namespace asio = boost::asio;

namespace {

// Checked once, before anything listens: the program has registered its
// repository, and the settings that bound a connection hold numbers (a bad
// value fails).
runtime::Config& checked(runtime::Config* config)
{
    config->registry.lookup("Repo");
    config->number<uint64_t>(Session::io_timeout_key, Session::default_io_timeout_ms);
    config->number<uint64_t>(Session::max_body_key, Session::default_max_body_size);
    config->number<uint64_t>(Session::request_timeout_key, Session::default_request_timeout_ms);
    config->number<uint64_t>(Session::refusal_delay_key, Session::default_refusal_delay_ms);
    return *config;
}

}  // namespace

Server::Server(asio::io_context& io, runtime::Config* config, SessionFactory make_session)
    : listener_(io, checked(config),
                [&io, config, make = std::move(make_session)](asio::ssl::context& context)
                    -> std::unique_ptr<transport::Connection> { return make(io, context, config); })
{
}

}  // namespace https
