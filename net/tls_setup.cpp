#include "net/tls_setup.h"

#include <openssl/ssl.h>

#include "https/tls_context.h"
#include "runtime/config.h"

namespace ssl = boost::asio::ssl;

namespace net {

namespace {

void require_tls12(ssl::context& context)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot set the lowest TLS version");
}

}  // namespace

ssl::context daemon_tls_context(const Config& config, const std::function<std::string()>& password)
{
    ssl::context context = make_tls_context();
    require_tls12(context);
    configure_server_context(context, config, password);
    return context;
}

ssl::context client_tls_context(const std::string& ca_pem)
{
    ssl::context context = make_tls_context();
    require_tls12(context);
    configure_client_context(context, ca_pem);
    return context;
}

}  // namespace net
