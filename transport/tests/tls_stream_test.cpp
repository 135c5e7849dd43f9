// The TLS stream over a real loopback connection: what each end can still do
// after the other stopped sending or went away, and the event loop's reads.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include "runtime/config.h"
#include "tests/testkit/testkit.h"
#include "transport/tls_context.h"
#include "transport/tls_stream.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::TlsStream;

asio::ssl::context server_context()
{
    const testkit::TestCerts& certs = testkit::shared_certs();
    runtime::Config config("");
    config.settings.put("general.cert", testkit::read_file(certs.cert_pem));
    config.settings.put("general.prikey", testkit::read_file(certs.key_pem));
    const std::string password = certs.key_password;
    return transport::make_server_tls_context(config, [password] { return password; });
}

// Two connected streams on 127.0.0.1; handshaken unless told otherwise.
class TlsStreamPair : public ::testing::Test {
protected:
    TlsStreamPair()
        : server_side(server_context()),
          client_side(transport::make_client_tls_context(testkit::read_file(testkit::shared_certs().ca_pem))),
          server(io, server_side),
          client(io, client_side)
    {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        boost::system::error_code ec;
        for (TlsStream* end : {&server, &client})
            end->next_layer().set_timeout(10000);
        client.next_layer().connect(acceptor.local_endpoint(), ec);
        EXPECT_FALSE(ec) << ec.message();
        acceptor.accept(server.next_layer().socket());
    }

    void handshake_both()
    {
        boost::system::error_code server_ec, client_ec;
        std::thread accepting([&] { server.handshake(asio::ssl::stream_base::server, server_ec); });
        client.handshake(asio::ssl::stream_base::client, client_ec);
        accepting.join();
        ASSERT_FALSE(client_ec) << client_ec.message();
        ASSERT_FALSE(server_ec) << server_ec.message();
    }

    static std::string read_exactly(TlsStream& end, std::size_t size, boost::system::error_code& ec)
    {
        std::string text(size, '\0');
        text.resize(asio::read(end, asio::buffer(&text[0], size), ec));
        return text;
    }

    asio::io_context io;
    asio::ssl::context server_side;
    asio::ssl::context client_side;
    TlsStream server;
    TlsStream client;
};

// A peer that stops sending without a close_notify reads as cut off; the
// stream still writes its answer, and the peer reads it.
TEST_F(TlsStreamPair, AnAnswerGoesOutAfterThePeerStoppedSending)
{
    handshake_both();
    asio::write(client, asio::buffer(std::string("request")));
    ASSERT_EQ(0, ::shutdown(client.next_layer().socket().native_handle(), SHUT_WR));

    boost::system::error_code ec;
    EXPECT_EQ("request", read_exactly(server, 7, ec));
    char more[16];
    EXPECT_EQ(0u, server.read_some(asio::buffer(more), ec));
    EXPECT_EQ(boost::system::error_code(asio::ssl::error::stream_truncated), ec);

    asio::write(server, asio::buffer(std::string("answer")), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ("answer", read_exactly(client, 6, ec));
    EXPECT_FALSE(ec) << ec.message();
}

// A peer that said its last words and closed: the writes that follow fail
// with an error, not a signal, and keep failing; the last words are still
// read after them. A close_notify reads as the end of the stream.
TEST_F(TlsStreamPair, AfterAFailedWriteThePeersLastWordsAreStillRead)
{
    handshake_both();
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);

    boost::system::error_code ec;
    asio::write(server, asio::buffer(std::string("last words")), ec);
    ASSERT_FALSE(ec);
    transport::close_tls(server, 0);
    server.lowest_layer().close();

    const std::string block(16384, 'x');
    int writes = 0;
    while (!ec && writes < 1000) {
        asio::write(client, asio::buffer(block), ec);
        ++writes;
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(ec) << "writes to a closed peer kept succeeding";
    boost::system::error_code again;
    asio::write(client, asio::buffer(std::string("more")), again);
    EXPECT_EQ(ec, again);

    boost::system::error_code read_ec;
    EXPECT_EQ("last words", read_exactly(client, 10, read_ec));
    EXPECT_FALSE(read_ec) << read_ec.message();
    char rest[16];
    EXPECT_EQ(0u, client.read_some(asio::buffer(rest), read_ec));
    EXPECT_EQ(boost::system::error_code(asio::error::eof), read_ec);
}

// On the event loop: the handshake and a read wait for the peer without a
// thread, complete from the loop and never inside the call that starts
// them (also when the bytes are there already), and a cancelled wait ends
// the read as aborted.
TEST_F(TlsStreamPair, EventLoopOperationsCompleteFromTheLoop)
{
    boost::system::error_code client_ec;
    std::thread peer([&] {
        client.handshake(asio::ssl::stream_base::client, client_ec);
        if (!client_ec)
            asio::write(client, asio::buffer(std::string("hello")), client_ec);
    });
    bool handshaken = false;
    boost::system::error_code server_ec;
    server.async_handshake(asio::ssl::stream_base::server, [&](const boost::system::error_code& e) {
        handshaken = true;
        server_ec = e;
    });
    EXPECT_FALSE(handshaken);
    io.run();
    peer.join();
    ASSERT_TRUE(handshaken);
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();

    std::string got;
    for (int reads = 0; got.size() < 5 && reads < 10; ++reads) {
        char piece[8];
        bool read_done = false;
        server.async_read_some(asio::buffer(piece), [&](const boost::system::error_code& e, std::size_t n) {
            read_done = true;
            server_ec = e;
            got.append(piece, n);
        });
        EXPECT_FALSE(read_done);
        io.restart();
        io.run();
        ASSERT_TRUE(read_done);
        ASSERT_FALSE(server_ec) << server_ec.message();
    }
    EXPECT_EQ("hello", got);

    char piece[8];
    bool read_done = false;
    server.async_read_some(asio::buffer(piece), [&](const boost::system::error_code& e, std::size_t) {
        read_done = true;
        server_ec = e;
    });
    io.restart();
    io.poll();
    EXPECT_FALSE(read_done) << "a read completed with nothing sent";
    server.lowest_layer().cancel();
    io.run();
    ASSERT_TRUE(read_done);
    EXPECT_EQ(boost::system::error_code(asio::error::operation_aborted), server_ec);
}

}  // namespace
