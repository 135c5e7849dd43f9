#include "https/server.h"

#include "runtime/config.h"
#include "runtime/memfile.h"

namespace https {

namespace asio = boost::asio;

namespace {

// What every session reads, checked once: "Repo" and "MemFile" in the
// registry, and the settings that bound a connection (a bad value fails).
runtime::Config& checked(runtime::Config* config)
{
    config->registry.lookup("Repo");
    config->registry.get<runtime::MemFile>("MemFile");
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
