/*
 * Builds the TLS contexts of listeners and outgoing connections on one shared policy, and turns
 * certificate settings into PEM text. make_tls_context sets what both sides share.
 * configure_server_context or configure_client_context then adds one side's settings, and
 * make_server_tls_context and make_client_tls_context run both steps in that order.
 * apply_certificate_material rewrites the settings in place, so configure_server_context later
 * reads PEM text from the same keys that held a path or "internal".
 */
#include "transport/tls_context.h"

#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>

#include "runtime/config.h"
#include "runtime/read_whole_file.h"
#include "runtime/memfile.h"
#include "runtime/resources.h"

namespace transport {

namespace ssl = boost::asio::ssl;

namespace {

// The largest PEM file read (a certificate chain, a key, a CA bundle).
constexpr std::size_t max_pem_bytes = 4u << 20;

}  // namespace

void apply_certificate_material(runtime::Config& config, const runtime::MemFile* cert_archive)
{
    static const char* const keys[][2] = {
        {"general.cert", "/cert"}, {"general.ca", "/ca"}, {"general.prikey", "/prikey"}};
    for (const auto& key : keys) {
        const std::string value = config.get(key[0]);
        std::string pem;
        if (value == "internal") {
            if (cert_archive && cert_archive->exists(key[1]))
                pem = cert_archive->get(key[1]);
        } else {
            // read_whole_file is given max_pem_bytes, 4u << 20 = 4194304 bytes, as its limit.
            pem = runtime::read_whole_file(value, max_pem_bytes);
        }
        // The PEM text replaces the setting itself, so after this call the key holds the text, not
        // a path.
        config.settings.put(key[0], pem);
    }
}

void apply_installed_certificate_material(runtime::Config& config)
{
    const runtime::ResourceBlob blob = runtime::find_resource(runtime::certificate_archive_id);
    // The archive is a view over the resource's bytes and is only used during the call below.
    const runtime::MemFile cert_archive(blob.data, blob.size);
    apply_certificate_material(config, &cert_archive);
}

// Only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, with ECDSA before RSA at each step.
// This list covers TLS 1.2 only; TLS 1.3 suites come from OpenSSL's separate ciphersuite setting,
// which is left at its default.
const char* const tls12_cipher_list =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

ssl::context make_tls_context()
{
    ssl::context context(ssl::context::tls);
    context.set_options(ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    // A floor of TLS 1.2 with no ceiling keeps TLS 1.3 open; OpenSSL returns 1 on success.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot set the lowest TLS version");
    if (SSL_CTX_set_cipher_list(native, tls12_cipher_list) != 1)
        throw std::runtime_error("cannot set the TLS cipher list");
    return context;
}

void configure_server_context(ssl::context& context, const runtime::Config& config,
                              const std::function<std::string()>& password)
{
    // SSL_OP_CIPHER_SERVER_PREFERENCE makes the order of tls12_cipher_list win over the client's
    // order.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::single_dh_use | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // The lambda keeps its own copy of password. It must be set before use_private_key, because
    // loading an encrypted key calls it.
    context.set_password_callback(
        [password](std::size_t, ssl::context::password_purpose) { return password(); });
    const std::string cert = config.get("general.cert");
    const std::string key = config.get("general.prikey");
    context.use_certificate_chain(boost::asio::buffer(cert));
    context.use_private_key(boost::asio::buffer(key), ssl::context::pem);
}

void configure_client_context(ssl::context& context, const std::string& ca_pem)
{
    // With verify_peer, a handshake fails when the server's chain does not verify against the
    // added authorities.
    context.set_verify_mode(ssl::verify_peer);
    context.add_certificate_authority(boost::asio::buffer(ca_pem));
}

ssl::context make_server_tls_context(const runtime::Config& config, const std::function<std::string()>& password)
{
    ssl::context context = make_tls_context();
    configure_server_context(context, config, password);
    return context;
}

ssl::context make_client_tls_context(const std::string& ca_pem)
{
    ssl::context context = make_tls_context();
    configure_client_context(context, ca_pem);
    return context;
}

}  // namespace transport
