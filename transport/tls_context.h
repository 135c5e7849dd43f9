#pragma once
// TLS contexts of the listeners and of outgoing connections, and the rule
// that turns the certificate settings into PEM text.
//
// One policy for every context, server or client: nothing older than TLS 1.2,
// and below TLS 1.3 only ECDHE key exchange with AEAD ciphers (no CBC, no
// static RSA); TLS 1.3's own suites are all AEAD. A server picks the suite by
// its own order of preference.

#include <functional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace runtime { class Config; class MemFile; }

namespace transport {

// The certificate settings "general.cert", "general.ca" and "general.prikey",
// in this order: "internal" becomes the entry "/cert", "/ca" or "/prikey" of
// the certificate archive (an empty text when there is no archive); any other
// value names a file whose whole content replaces it ("" when unreadable).
void apply_certificate_material(runtime::Config& config, const runtime::MemFile* cert_archive);
// The same with the installation's certificate archive (find_resource).
void apply_installed_certificate_material(runtime::Config& config);

// The suites allowed below TLS 1.3, in the servers' order of preference.
extern const char* const tls12_cipher_list;

// A context with the version-flexible method, compression off and the policy
// above. Throws when the library refuses the policy.
boost::asio::ssl::context make_tls_context();

// Server side of a listener's context: workarounds on, SSLv2 off, single DH
// use, the server's order of suites, buffers of idle connections given back,
// password as the key password callback (asked only for an encrypted key),
// the chain from "general.cert" and the key from "general.prikey".
// Throws a system error named after the failing step.
void configure_server_context(boost::asio::ssl::context& context, const runtime::Config& config,
                              const std::function<std::string()>& password);

// Client side of an outgoing connection's context: trusts every certificate
// in ca_pem and nothing else (not the system's store) and requires the peer's
// chain to verify against them; host names are not matched. Throws a system
// error named after the failing step (an empty or non-PEM ca_pem fails).
void configure_client_context(boost::asio::ssl::context& context, const std::string& ca_pem);

// A listener's whole context: make_tls_context and configure_server_context.
boost::asio::ssl::context make_server_tls_context(const runtime::Config& config,
                                                  const std::function<std::string()>& password);
// An outgoing connection's whole context: make_tls_context and
// configure_client_context.
boost::asio::ssl::context make_client_tls_context(const std::string& ca_pem);

}  // namespace transport
