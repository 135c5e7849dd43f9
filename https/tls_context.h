#pragma once
// TLS contexts of the listeners and of outgoing connections, and the rule
// that turns the certificate settings into PEM text.

#include <functional>
#include <string>

#include <boost/asio/ssl/context.hpp>

class Config;
class MemFile;

// The certificate settings "general.cert", "general.ca" and "general.prikey",
// in this order: "internal" becomes the entry "/cert", "/ca" or "/prikey" of
// the certificate archive (an empty text when there is no archive); any other
// value names a file whose whole content replaces it ("" when unreadable).
void apply_certificate_material(Config& config, const MemFile* cert_archive);
// The same with the installation's certificate archive (find_resource).
void apply_installed_certificate_material(Config& config);

// A context with the version-flexible method and compression off.
boost::asio::ssl::context make_tls_context();

// Server side of a listener's context: workarounds on, SSLv2 off, single DH
// use, password as the key password callback (asked only for an encrypted
// key), the chain from "general.cert" and the key from "general.prikey".
// Throws a system error named after the failing step.
void configure_server_context(boost::asio::ssl::context& context, const Config& config,
                              const std::function<std::string()>& password);

// Client side of an outgoing connection's context: trusts every certificate
// in ca_pem and nothing else (not the system's store) and requires the peer's
// chain to verify against them; host names are not matched. Throws a system
// error named after the failing step (an empty or non-PEM ca_pem fails).
void configure_client_context(boost::asio::ssl::context& context, const std::string& ca_pem);
