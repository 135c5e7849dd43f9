// The TLS listener: construction failures named after their step, the
// certificate material rule, and the accept loop over real connections.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/messages.h"
#include "transport/tls_context.h"
#include "https/tests/tls_helper.h"

using namespace tls_test;

namespace {

// The text of what constructing a Server with f's settings throws; "" when
// it does not throw.
std::string construction_error(ServerFixture& f)
{
    f.config.settings.put("general.listener_port", "0");
    try {
        https::Server server(f.io, &f.config);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::string get_license()
{
    return "GET /LICENSE HTTP/1.1\r\n\r\n";
}

}  // namespace

TEST(Server, FailuresNameTheirStep)
{
    const struct {
        std::string key, value, error_start;
    } cases[] = {
        {"general.cert", "", "use_certificate_chain"},
        {"general.cert", "not a certificate", "use_certificate_chain"},
        {"general.prikey", "", "use_private_key"},
        {"general.certkey", "wrong password", "use_private_key"},
        {"general.certkey", "", "use_private_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        ServerFixture f({}, false);
        f.config.settings.put(c.key, c.value);
        const std::string error = construction_error(f);
        EXPECT_TRUE(starts_with(error, c.error_start)) << error;
    }
}

TEST(Server, PortInUseFailsAtBind)
{
    ServerFixture f({}, false);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(
        io, {boost::asio::ip::make_address("127.0.0.1"), 0}, /*reuse_address=*/false);
    f.config.settings.put("general.listener_port", std::to_string(holder.local_endpoint().port()));
    try {
        https::Server server(f.io, &f.config);
        FAIL() << "a port in use was bound";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(starts_with(e.what(), "bind")) << e.what();
    }
}

// Port 0: the port the system chose becomes the setting (the console tells
// agents where to push from it) and is logged; a given port is bound as it
// is and logs no such line.
TEST(Server, PortZeroIsReportedInTheSettingAndTheLog)
{
    {
        ServerFixture f;
        ASSERT_NE(f.port, 0);
        EXPECT_EQ(f.config.get("general.listener_port"), std::to_string(f.port));
        EXPECT_TRUE(f.log_contains("Listening on 127.0.0.1:" + std::to_string(f.port) + "\r\n"));
    }
    {
        // A port held by a socket that never listens, which a listener with
        // SO_REUSEADDR may take.
        const testkit::ClosedPort given;
        ServerFixture f({}, false);
        f.config.settings.put("general.listener_port", std::to_string(given.port()));
        https::Server server(f.io, &f.config);
        EXPECT_EQ(server.local_endpoint().port(), given.port());
        EXPECT_EQ(f.config.get("general.listener_port"), std::to_string(given.port()));
        f.config.logger.stop();   // every queued line is in the file
        EXPECT_NE(f.log_text().find(runtime::msg::listener_accepting), std::string::npos);
        EXPECT_EQ(f.log_text().find("Listening on"), std::string::npos);
    }
}

TEST(Server, BadListenerSettings)
{
    {
        ServerFixture f({}, false);
        f.config.settings.put("general.listener_address", "localhost");
        EXPECT_NE("", construction_error(f));
    }
    {
        ServerFixture f({}, false);
        f.config.settings.put("general.listener_port", "70000");
        EXPECT_THROW(https::Server(f.io, &f.config), boost::property_tree::ptree_bad_data);
    }
    {
        ServerFixture f({{"general.session_io_timeout_ms", "ten"}}, false);
        EXPECT_NE("", construction_error(f));
    }
}

TEST(Server, MissingRegistryEntryFails)
{
    ServerFixture f({}, false);
    runtime::Config bare("none.conf");
    bare.settings = f.config.settings;
    bare.settings.put("general.listener_port", "0");
    bare.registry.insert("MemFile", f.memfile.get());
    EXPECT_THROW(https::Server(f.io, &bare), std::out_of_range);
}

TEST(Server, MissingKeyFileLeavesEmptyKeyAndFails)
{
    ServerFixture f({}, false);
    f.config.settings.put("general.cert", f.certs.cert_pem);
    f.config.settings.put("general.ca", f.certs.ca_pem);
    f.config.settings.put("general.prikey", f.dir / "no-such.key");
    transport::apply_certificate_material(f.config, nullptr);
    EXPECT_EQ(testkit::read_file(f.certs.cert_pem), f.config.get("general.cert"));
    EXPECT_EQ(testkit::read_file(f.certs.ca_pem), f.config.get("general.ca"));
    EXPECT_EQ("", f.config.get("general.prikey"));
    EXPECT_TRUE(starts_with(construction_error(f), "use_private_key"));
}

TEST(Server, InternalMaterialComesFromTheCertificateArchive)
{
    ServerFixture f({}, false);
    const std::string archive = make_archive({{"/ca", "CA TEXT"},
                                              {"/cert", testkit::read_file(f.certs.cert_pem)},
                                              {"/prikey", testkit::read_file(f.certs.key_pem)}});
    runtime::MemFile certs(archive.data(), archive.size());
    for (const char* key : {"general.cert", "general.ca", "general.prikey"})
        f.config.settings.put(key, "internal");
    transport::apply_certificate_material(f.config, &certs);
    EXPECT_EQ("CA TEXT", f.config.get("general.ca"));
    EXPECT_EQ(testkit::read_file(f.certs.cert_pem), f.config.get("general.cert"));
    EXPECT_EQ(testkit::read_file(f.certs.key_pem), f.config.get("general.prikey"));
    EXPECT_EQ("", construction_error(f));
}

TEST(Server, UnencryptedKeyNeedsNoPassword)
{
    ServerFixture f({}, false);
    f.config.settings.put("general.cert", testkit::read_file(f.certs.other_cert_pem));
    f.config.settings.put("general.prikey", testkit::read_file(f.certs.other_key_pem));
    f.config.settings.put("general.certkey", "");
    f.start();
    TlsConnection c(f.port, f.certs.other_ca_pem);
    c.send(get_license());
    EXPECT_NE("", c.read_reply());
}

TEST(Server, NegotiatesTls12ForATls12ClientWithoutCompression)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem, TLS1_2_VERSION);
    EXPECT_EQ(TLS1_2_VERSION, SSL_version(c.ssl()));
    EXPECT_EQ(nullptr, SSL_get_current_compression(c.ssl()));
    c.send(get_license());
    EXPECT_NE("", c.read_reply());
}

// One TLS policy for every listener: TLS 1.2 at least, ECDHE with AEAD
// ciphers only, and the server's own order of suites.
TEST(Server, TlsPolicyTakesOnlyEcdheWithAeadFromTls12On)
{
    ServerFixture f;
    for (std::size_t i = 0; i < testkit::tls_policy_offer_count; ++i) {
        const testkit::TlsOffer& offer = testkit::tls_policy_offers[i];
        SCOPED_TRACE(offer.what);
        bool taken = true;
        try {
            TlsConnection c(testkit::offering_context(offer.max_version, offer.cipher_list), f.port);
            c.send(get_license());
            EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
        } catch (const std::exception&) {
            taken = false;
        }
        EXPECT_EQ(offer.taken, taken);
    }
    // The client prefers AES-128; the server's order puts AES-256 first.
    TlsConnection c(testkit::offering_context(TLS1_2_VERSION,
                                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"),
                    f.port);
    EXPECT_STREQ("ECDHE-RSA-AES256-GCM-SHA384", SSL_get_cipher_name(c.ssl()));
}

TEST(Server, ClientsDroppingBeforeTheHandshakeDoNotStopTheLoop)
{
    ServerFixture f;
    for (int i = 0; i < 5; ++i) {
        int fd = testkit::connect_loopback(f.port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // One that dies in the middle of a handshake.
    {
        int fd = testkit::connect_loopback(f.port);
        ASSERT_GE(fd, 0);
        const char hello[] = "\x16\x03\x01\x00\x05hello";
        ASSERT_GT(::write(fd, hello, sizeof hello - 1), 0);
        ::close(fd);
    }
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get_license());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n" +
                  std::string(https::Session::static_security_headers) + "\r\narchive licence text",
              c.read_reply());
}

TEST(Server, ServesManyConnectionsAtOnce)
{
    ServerFixture f;
    std::vector<std::unique_ptr<TlsConnection>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<TlsConnection>(f.port, f.certs.ca_pem));
    // Every connection has its handshake done before any sends a request.
    for (auto& c : clients)
        c->send(get_license());
    for (auto& c : clients)
        EXPECT_EQ("archive licence text", split_reply(c->read_reply()).second);
}

TEST(Server, ListensOnIpv6Any)
{
    ServerFixture f({{"general.listener_address", "::"}}, false);
    try {
        f.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 here: " << e.what();
    }
    // "::" takes IPv4 connections too unless the system makes it IPv6 only.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("::1"), f.port}, ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    EXPECT_FALSE(ec);
}

TEST(Server, AcceptLoopGoesOnAfterRunningOutOfDescriptors)
{
    ServerFixture f;
    // Client sockets made while descriptors are still there.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
        fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    // The log writer has its file open (it opens it when it starts), and the
    // log stays readable once no file can be opened.
    ASSERT_TRUE(f.log_contains(runtime::msg::listener_accepting));
    std::ifstream log(f.dir / "log/test.log", std::ios::binary);
    ASSERT_TRUE(log.is_open());
    auto logged = [&log](const std::string& needle) {
        log.clear();
        log.seekg(0);
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        return text.find(needle) != std::string::npos;
    };
    // The lowest free descriptor number; every one below it is taken, so a
    // limit at it leaves the process none to open.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(f.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = 0;
    for (int fd : fds)
        connected += ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The server meets the limit: its accept fails and says so.
    const bool refused = testkit::wait_until([&] { return logged(runtime::msg::accept_paused); },
                                             std::chrono::seconds(15));
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(refused) << f.log_text();
    ASSERT_EQ(3, connected);
    for (int fd : fds) {
        TlsConnection c(fd, f.certs.ca_pem);
        c.send(get_license());
        EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
    }
}

namespace {

// Silent TCP connections from one loopback address, closed at the end.
struct SilentClients {
    ~SilentClients()
    {
        for (int fd : fds)
            ::close(fd);
    }
    bool open(unsigned short port, const std::string& source, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = testkit::connect_loopback(port, source);
            if (fd < 0)
                return false;
            fds.push_back(fd);
        }
        return true;
    }
    std::vector<int> fds;
};

// True when a new connection from source is closed at once.
bool refused_at_once(ServerFixture& f, const std::string& source)
{
    SilentClients over;
    return over.open(f.port, source, 1) && tcp_closed(over.fds[0], 5000);
}

bool admitted_count_is(ServerFixture& f, std::size_t n)
{
    return testkit::wait_until([&] { return f.server->connections().total() == n; },
                               std::chrono::seconds(5));
}

}  // namespace

TEST(ServerCaps, ConnectionsAboveEitherCapAreClosedAtOnce)
{
    // Silent clients are held long enough for the test (the first read's
    // time-out), never closed by it.
    ServerFixture f({{"general.max_connections_per_address", "3"},
                     {"general.max_connections", "5"},
                     {"general.session_io_timeout_ms", "30000"}});
    SilentClients flood;
    ASSERT_TRUE(flood.open(f.port, "127.0.0.2", 3));
    ASSERT_TRUE(admitted_count_is(f, 3));

    // Over the cap of one address: closed at once, and said so in the log.
    {
        SilentClients over;
        ASSERT_TRUE(over.open(f.port, "127.0.0.2", 2));
        for (int fd : over.fds)
            EXPECT_TRUE(tcp_closed(fd, 5000));
    }
    EXPECT_TRUE(f.log_contains(runtime::msg::connection_refused + std::string("connections from 127.0.0.2 at the limit of 3")));

    // Another address is served meanwhile.
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get_license());
        EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
    }
    ASSERT_TRUE(admitted_count_is(f, 3));

    // Over the cap in all: closed whatever the address.
    SilentClients others;
    ASSERT_TRUE(others.open(f.port, "127.0.0.3", 2));
    ASSERT_TRUE(admitted_count_is(f, 5));
    EXPECT_TRUE(refused_at_once(f, "127.0.0.4"));
    EXPECT_TRUE(f.log_contains(runtime::msg::connection_refused + std::string("connections in all at the limit of 5")));

    // Places come back when connections end.
    ::close(flood.fds[0]);
    flood.fds.erase(flood.fds.begin());
    ASSERT_TRUE(admitted_count_is(f, 4));
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get_license());
    EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
}

// Signed-in connections leave their address's count, so that many people
// behind one address are not held to the cap meant for strangers; they still
// count in all.
TEST(ServerCaps, SignedInConnectionsLeaveTheirAddressCount)
{
    ServerFixture f({{"general.max_connections_per_address", "3"},
                     {"general.max_connections", "9"},
                     {"general.session_io_timeout_ms", "30000"}});
    std::vector<std::unique_ptr<TlsConnection>> signed_in;
    for (int i = 0; i < 5; ++i) {
        signed_in.push_back(
            std::make_unique<TlsConnection>(testkit::connect_loopback(f.port, "127.0.0.2"), f.certs.ca_pem));
        signed_in.back()->send("GET /api/sign-in HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_NE("", signed_in.back()->read_reply()) << i;
    }
    // Five kept connections from one address, none of them counted there.
    ASSERT_TRUE(admitted_count_is(f, 5));
    EXPECT_EQ(0u, f.server->connections().from("127.0.0.2"));

    // Strangers from that address still meet its cap.
    SilentClients strangers;
    ASSERT_TRUE(strangers.open(f.port, "127.0.0.2", 3));
    ASSERT_TRUE(admitted_count_is(f, 8));
    EXPECT_TRUE(refused_at_once(f, "127.0.0.2"));
    // The cap in all counts everyone.
    SilentClients other;
    ASSERT_TRUE(other.open(f.port, "127.0.0.3", 1));
    ASSERT_TRUE(admitted_count_is(f, 9));
    EXPECT_TRUE(refused_at_once(f, "127.0.0.4"));
    EXPECT_TRUE(f.log_contains(runtime::msg::connection_refused + std::string("connections in all at the limit of 9")));

    // A signed-in connection that ends gives its place back in all.
    signed_in.pop_back();
    ASSERT_TRUE(admitted_count_is(f, 8));
}

// A crowd of strangers from 20 addresses that never finish a request head
// (more than the old cap in all of 1024) costs no thread, and a client from
// another address is served at once.
TEST(ServerCaps, CrowdThatNeverFinishesAHeadLocksNoOneOut)
{
    ServerFixture f(Settings{{"general.session_io_timeout_ms", "60000"}});
    ASSERT_TRUE(f.wait_idle());
    const int threads_before = testkit::thread_count();
    constexpr int crowd_size = 1100;
    std::vector<std::unique_ptr<TlsConnection>> crowd;
    for (int i = 0; i < crowd_size; ++i) {
        const int fd = testkit::connect_loopback(f.port, "127.0.0." + std::to_string(2 + i % 20));
        ASSERT_GE(fd, 0) << i;
        crowd.push_back(std::make_unique<TlsConnection>(fd, f.certs.ca_pem));
        crowd.back()->send("POST /api/echo HTTP/1.1\r\nContent-Length: 10\r\n");
    }
    ASSERT_TRUE(admitted_count_is(f, crowd_size));
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send("POST /api/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_EQ("POST /api/echo\na=1\n", split_reply(c.read_reply()).second);
    EXPECT_LE(testkit::thread_count(), threads_before + 2);
}

namespace {

// A client at some point of its connection when the server goes.
struct StoppedClient {
    std::string what;
    int fd = -1;                              // a raw TCP client, or
    std::unique_ptr<TlsConnection> tls;       // one past its handshake
    ~StoppedClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // True when the server has ended the connection.
    bool closed() { return tls ? tls->wait_closed(10000) : tcp_closed(fd, 10000); }
};

}  // namespace

TEST(ServerStop, CutsEveryConnectionAndWaitsUntilItsThreadHasLetGo)
{
    // Nothing ends by a time-out within the test: only the stop can end
    // these connections.
    auto f = std::make_unique<ServerFixture>(Settings{{"general.session_io_timeout_ms", "60000"},
                                                      {"general.request_timeout_ms", "0"}});
    testkit::run_shell("mkdir -p " + f->www);
    testkit::write_file(f->www + "/big.bin", std::string(16u << 20, 'b'));
    f->config.settings.put("general.www", f->www);

    // A finished request first: its thread waits in the pool at the stop.
    {
        TlsConnection done(f->port, f->certs.ca_pem);
        done.send(get_license());
        ASSERT_EQ("archive licence text", split_reply(done.read_reply()).second);
    }

    std::vector<std::unique_ptr<StoppedClient>> clients;
    for (const auto& start : testkit::stalled_starts()) {
        auto client = std::make_unique<StoppedClient>();
        client->what = start.what;
        client->fd = testkit::connect_loopback(f->port);
        ASSERT_GE(client->fd, 0);
        if (!start.sent.empty()) {
            ASSERT_EQ(static_cast<ssize_t>(start.sent.size()),
                      ::write(client->fd, start.sent.data(), start.sent.size()));
        }
        clients.push_back(std::move(client));
    }
    const struct {
        const char* what;
        std::string request;
    } tls_cases[] = {
        {"silent after the handshake", ""},
        {"stalled in the middle of a request head", "GET /LICENSE HTTP/1.1\r\nHost: x"},
        {"not reading a large reply", "GET /big.bin HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : tls_cases) {
        auto client = std::make_unique<StoppedClient>();
        client->what = c.what;
        client->tls = std::make_unique<TlsConnection>(f->port, f->certs.ca_pem);
        if (!c.request.empty())
            client->tls->send(c.request);
        clients.push_back(std::move(client));
    }
    // The large reply is on its way: its session is in the middle of writing.
    ASSERT_EQ(1, clients.back()->tls->read_more(30000));
    ASSERT_TRUE(admitted_count_is(*f, clients.size()));

    // One more that connects just as the stop begins.
    auto late = std::make_unique<StoppedClient>();
    late->what = "connected as the stop began";
    late->fd = testkit::connect_loopback(f->port);
    ASSERT_GE(late->fd, 0);
    clients.push_back(std::move(late));

    // The loop stops, the server goes, then the settings, the TLS context and
    // the loop itself: no connection thread may still be using any of them.
    f.reset();
    EXPECT_EQ(0, https::Session::live_sessions());
    for (auto& client : clients)
        EXPECT_TRUE(client->closed()) << client->what;
}
