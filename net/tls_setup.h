#pragma once
// The TLS contexts of zovnet's two sides. Options are set by name: the
// usual workarounds, no compression, nothing older than TLS 1.2.

#include <functional>
#include <string>

#include <boost/asio/ssl/context.hpp>

class Config;

namespace net {

// The daemon's context: the certificate chain of "general.cert", the key of
// "general.prikey", opened with password when it is encrypted. Throws with
// the failing step's text.
boost::asio::ssl::context daemon_tls_context(const Config& config,
                                             const std::function<std::string()>& password);

// The client's context: the peer must verify against the certificates in
// ca_pem and nothing else. Throws when ca_pem holds no certificate.
boost::asio::ssl::context client_tls_context(const std::string& ca_pem);

}  // namespace net
