/*
 * Provides a TLS stream pair already connected over loopback, a settings helper and a text
 * generator. The server context uses the shared test certificate and its key password. The client
 * context trusts the test CA. The constructor connects, accepts and runs both handshakes before
 * any test uses the streams.
 */
#include "tls_pair_helper.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "transport/tls_context.h"
#include "tests/testkit/testkit.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace net_test {

namespace {

asio::ssl::context server_side()
{
    const testkit::TestCerts& certs = testkit::shared_certs();
    runtime::Config config("");
    config.settings.put("general.cert", testkit::read_file(certs.cert_pem));
    config.settings.put("general.prikey", testkit::read_file(certs.key_pem));
    asio::ssl::context context = transport::make_tls_context();
    const std::string password = certs.key_password;
    // The password is captured by value, so the callback keeps its own copy after this function
    // returns.
    transport::configure_server_context(context, config, [password] { return password; });
    return context;
}

asio::ssl::context client_side()
{
    asio::ssl::context context = transport::make_tls_context();
    transport::configure_client_context(context, testkit::read_file(testkit::shared_certs().ca_pem));
    return context;
}

}  // namespace

// Members are initialized in declaration order, so both contexts are complete before the streams
// are built from them.
TlsPair::TlsPair()
    : server_context(server_side()),
      client_context(client_side()),
      server(io, server_context),
      client(io, client_context)
{
    testkit::ignore_sigpipe();
    // Port 0 is chosen by the system. The acceptor is local and closes when the constructor ends,
    // after its single accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    boost::system::error_code ec;
    client.next_layer().set_timeout(10000);
    server.next_layer().set_timeout(10000);
    // Connecting before accepting works because the listening socket queues the connection until
    // accept takes it.
    client.next_layer().connect(acceptor.local_endpoint(), ec);
    if (ec)
        throw std::runtime_error("connect: " + ec.message());
    acceptor.accept(server.next_layer().socket());
    boost::system::error_code server_ec;
    // Each blocking handshake waits for the other side's messages, so the server's runs on a
    // second thread. Its error is read only after the join.
    std::thread server_handshake([&] { server.handshake(asio::ssl::stream_base::server, server_ec); });
    client.handshake(asio::ssl::stream_base::client, ec);
    server_handshake.join();
    if (ec || server_ec)
        throw std::runtime_error("handshake: " + (ec ? ec : server_ec).message());
    tcp::no_delay nodelay(true);
    client.next_layer().socket().set_option(nodelay);
    server.next_layer().socket().set_option(nodelay);
}

TlsPair::~TlsPair() = default;

void TlsPair::drop(transport::TlsStream& end)
{
    boost::system::error_code ec;
    // Errors are swallowed into ec, so dropping an end that is already closed does not throw.
    end.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    end.next_layer().socket().close(ec);
}

void net_settings(net::NetConfig& config,
                  const std::vector<std::pair<std::string, std::string>>& extra)
{
    // The passphrase is put before extra, so extra may replace it. A non-zero return from
    // apply_defaults throws.
    config.settings.put("general.passphrase", "test passphrase");
    for (const auto& [key, value] : extra)
        config.settings.put(key, value);
    if (config.apply_defaults() != 0)
        throw std::runtime_error("test settings refused");
}

std::string log_like(std::size_t size)
{
    static const char* const words[] = {"apply", "archive", "sequence", "thread", "standby",
                                        "ok", "wait", "redo", "switch", "checkpoint"};
    // The fixed seed makes the text the same for the same size.
    std::mt19937 gen(7);
    std::string text;
    text.reserve(size + 256);
    for (uint64_t line = 0; text.size() < size; ++line) {
        // Every 97th line (line % 97 == 96) is 200 random bytes seeded by the line number instead
        // of text.
        if (line % 97 == 96) {
            text += testkit::random_bytes(200, static_cast<unsigned>(line));
            continue;
        }
        text += "2026-12-14T20:" + std::to_string(10 + line % 50) + " seq=" + std::to_string(line) +
                " " + words[gen() % 10] + " " + words[gen() % 10] + " value=" +
                std::to_string(gen() % 100000) + "\n";
    }
    // The last line is cut so the result is exactly size bytes.
    text.resize(size);
    return text;
}

}  // namespace net_test
