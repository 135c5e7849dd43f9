// The TLS policy at the client's end of an outgoing connection: a server that
// offers only what the policy refuses gets no handshake.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/testkit/testkit.h"
#include "tests/testkit/tls_connection.h"
#include "tests/testkit/tls_listener.h"
#include "transport/tls_context.h"
#include "transport/tls_stream.h"

namespace {

namespace asio = boost::asio;

// A server limited to versions up to max_version and to cipher_list below
// TLS 1.3 takes one connection; true when the client of this system
// completes its handshake with it.
bool client_takes(int max_version, const std::string& cipher_list)
{
    // The server uses the shared test certificate, and the client trusts it through the CA file of
    // the same set.
    const testkit::TestCerts& certs = testkit::shared_certs();
    testkit::SslContext server = testkit::server_context(certs.cert_pem, certs.key_pem, certs.key_password);
    // Security level 0 and a TLS 1.0 floor let the server offer old versions and weak suites that
    // its library's defaults would refuse, so the client's policy alone decides each row.
    SSL_CTX_set_security_level(server.get(), 0);
    SSL_CTX_set_min_proto_version(server.get(), TLS1_VERSION);
    // A max_version of 0 sets no ceiling, so TLS 1.3 stays possible; an empty cipher_list keeps
    // the library's default suites.
    if (max_version)
        SSL_CTX_set_max_proto_version(server.get(), max_version);
    if (!cipher_list.empty())
        SSL_CTX_set_cipher_list(server.get(), cipher_list.c_str());

    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is picked at bind time, and the backlog of 1 is enough for the single connection.
    const unsigned short port = testkit::bind_loopback(listening, "bind");
    ::listen(listening, 1);
    // The server end runs on its own thread because both handshakes block; a refused handshake
    // makes its side fail, so that exception is expected and swallowed.
    std::thread serve([&] {
        const int fd = ::accept(listening, nullptr, nullptr);
        try {
            testkit::TlsConnection::accept(server, fd, std::chrono::milliseconds(10000));
        } catch (const std::exception&) {
        }
    });
    bool taken = false;
    {
        // The client's loop and stream live only in this block and end before the server thread is
        // joined.
        asio::io_context io;
        asio::ssl::context context = transport::make_client_tls_context(testkit::read_file(certs.ca_pem));
        transport::TlsStream stream(io, context);
        stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::client, ec);
        // Any handshake error counts as the client refusing the server.
        taken = !ec;
    }
    serve.join();
    ::close(listening);
    return taken;
}

}  // namespace

TEST(TlsPolicy, ClientRefusesServersOutsideThePolicy)
{
    // A row with max_version 0 and an empty cipher_list gets a server with an open ceiling and
    // default suites, which is the TLS 1.3 case.
    const struct {
        const char* what;
        int max_version;
        const char* cipher_list;
        bool taken;
    } rows[] = {
        {"TLS 1.3", 0, "", true},
        {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        {"only CBC suites", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA", false},
        {"only static RSA suites", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA", false},
        {"TLS 1.1 at most", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
    };
    // Each row builds a fresh server context, listening socket and client connection.
    for (const auto& row : rows)
        EXPECT_EQ(row.taken, client_takes(row.max_version, row.cipher_list)) << row.what;
}
