// Outgoing requests: the request as written, the reply as read across TLS
// records, trust, deadlines and the caller contract.

#include <gtest/gtest.h>

#include <chrono>

#include "https/web_client.h"
#include "runtime/gzip.h"
#include "runtime/messages.h"
#include "https/tests/tls_helper.h"

using namespace tls_test;

namespace {

// The caller contract after a successful construction: start, then wait for
// the exchange's signal (bounded here so that a fault fails the test instead
// of hanging).
bool run_exchange(https::WebClient& client)
{
    // start runs operator() on a new thread, which runs the exchange, closes TLS and only then
    // sets done under done_lock_. wait_until returns false if that has not happened by the
    // deadline, so a stuck exchange fails the test after 30 s instead of hanging it.
    client.start();
    return client.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)) &&
           client.done == 1;
}

const testkit::TestCerts& certs() { return testkit::shared_certs(); }

// The CA text is read again on each call, but its content is the key of client_context's shared
// contexts and part of the session cache key, so equal text shares one context.
std::string ca_text() { return testkit::read_file(certs().ca_pem); }

// A raw server with the trusted certificate that answers with records.
std::unique_ptr<RawTlsServer> raw_server(std::vector<std::string> records, bool answer = true)
{
    return std::make_unique<RawTlsServer>(certs().cert_pem, certs().key_pem, certs().key_password,
                                          std::move(records), answer);
}

struct Outcome {
    std::string error, head, body;
    std::map<std::string, std::string> headers;
};

// One exchange with a raw server that sends records.
Outcome exchange_with(const std::vector<std::string>& records, const std::string& request_body = "",
                      uint64_t max_reply_body = https::WebClient::default_max_reply_body)
{
    auto server = raw_server(records);
    boost::asio::io_context io;
    https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/api/run/", ca_text());
    // The constructor resolves, connects and handshakes before it returns, and it sets done to 0
    // only when all of that succeeds; otherwise done stays 1 and error_text holds the failed step.
    EXPECT_EQ(0, client.done.load()) << client.error_text;
    // These fields are read by exchange on the client's thread, so they must be set before start.
    client.request_body = request_body;
    client.max_reply_body = max_reply_body;
    EXPECT_TRUE(run_exchange(client));
    // The error is returned rather than asserted, so each caller can compare it with its own
    // expected text.
    return {client.error_text, client.response_head, client.response_body, client.response_headers};
}

}  // namespace

TEST(WebClient, ExchangeWithTheServer)
{
    ServerFixture f;
    {
        https::WebClient client(f.io, "127.0.0.1", std::to_string(f.port), "/api/echo", ca_text());
        ASSERT_EQ(0, client.done.load()) << client.error_text;
        // request_headers is a std::map, so X-A is written before X-B whatever the order given
        // here.
        client.request_headers = {{"X-B", "2"}, {"X-A", "1"}};
        client.request_body = "a=1&b=two+words";
        ASSERT_TRUE(run_exchange(client));
        EXPECT_EQ("", client.error_text);
        // 31 is the length of the echoed body below: "POST /api/echo\n" is 15 bytes, "a=1\n" is 4
        // and "b=two words\n" is 12.
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 31\r\nX-Test: echo\r\n\r\n",
                  client.response_head);
        EXPECT_EQ("echo", client.response_headers["X-Test"]);
        // The server's parameter parsing turns the "+" of the form body into a space.
        EXPECT_EQ("POST /api/echo\na=1\nb=two words\n", client.response_body);
    }
    // Host names are not matched against the certificate, so "localhost" verifies like 127.0.0.1.
    // read_body gunzips this reply because its Content-Encoding contains "gzip".
    https::WebClient client(f.io, "localhost", std::to_string(f.port), "/api/gzip", ca_text());
    ASSERT_EQ(0, client.done.load()) << client.error_text;
    ASSERT_TRUE(run_exchange(client));
    EXPECT_EQ("", client.error_text);
    EXPECT_EQ("compressed reply", client.response_body);
}

// The console makes a new connection per request to each agent: the
// second and later connections to the same server resume the TLS session of
// the one before, and a session is offered only to the server (host name,
// port and trusted certificates) that it was made with.
TEST(WebClient, SessionsAreResumedWithTheSameServerOnly)
{
    // The watches are declared before the fixtures, so they are destroyed after them and outlive
    // every handshake.
    ClientHelloWatch watch_a, watch_b;
    ServerFixture a, b;
    watch_a.watch(*a.server);
    watch_b.watch(*b.server);
    // The same CAs as different text give a different context and a different session key.
    const std::string both_cas = testkit::read_file(certs().other_ca_pem) + ca_text();
    struct Row {
        const char* what;
        ClientHelloWatch* watch;
        unsigned short port;
        std::string host, ca;
        bool offered;
    };
    // The session key is built from host, port and CA text. A session can be offered only when all
    // three match an earlier successful exchange. "a again" shows that a's session survives the
    // rows that used other keys.
    const std::vector<Row> rows = {
        {"first to a", &watch_a, a.port, "127.0.0.1", ca_text(), false},
        {"second to a", &watch_a, a.port, "127.0.0.1", ca_text(), true},
        {"another port", &watch_b, b.port, "127.0.0.1", ca_text(), false},
        {"second to b", &watch_b, b.port, "127.0.0.1", ca_text(), true},
        {"a under another name", &watch_a, a.port, "localhost", ca_text(), false},
        {"a under another trust", &watch_a, a.port, "127.0.0.1", both_cas, false},
        {"a again", &watch_a, a.port, "127.0.0.1", ca_text(), true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        https::WebClient client(a.io, row.host, std::to_string(row.port), "/api/echo", row.ca);
        ASSERT_EQ(0, client.done.load()) << client.error_text;
        // A different body per row makes each echo distinguishable.
        client.request_body = "n=" + std::to_string(i);
        ASSERT_TRUE(run_exchange(client));
        EXPECT_EQ("", client.error_text);
        EXPECT_EQ("POST /api/echo\nn=" + std::to_string(i) + "\n", client.response_body);
        // Rows run one after another, so the last hello seen by a watch is the one this client
        // just sent. The next check shows that the server also accepted it.
        EXPECT_EQ(row.offered, row.watch->offers().back());
        EXPECT_EQ(row.offered, SSL_session_reused(client.stream.native_handle()) == 1);
    }
}

// Whatever the reply, the client ends the connection with a TLS
// close_notify (which also keeps its session resumable).
TEST(WebClient, EveryExchangeEndsWithCloseNotify)
{
    struct Row {
        const char* what;
        std::vector<std::string> records;
        bool answer;
        std::string error_start;
    };
    const std::vector<Row> rows = {
        {"whole reply", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true, ""},
        {"head cut short", {"HTTP/1.1 200 OK\r\nContent-Le"}, true, "http parsing error"},
        {"no reply within the read time-out", {}, false, "read_some"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto server = raw_server(row.records, row.answer);
        boost::asio::io_context io;
        https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/", ca_text());
        ASSERT_EQ(0, client.done.load()) << client.error_text;
        // A short read time-out lets the silent row fail within 300 ms with read_some's error.
        client.read_timeout_ms = 300;
        ASSERT_TRUE(run_exchange(client));
        // rfind(text, 0) returns 0 only when error_text starts with text.
        if (row.error_start.empty())
            EXPECT_EQ("", client.error_text);
        else
            EXPECT_EQ(0u, client.error_text.rfind(row.error_start, 0)) << client.error_text;
        // The close_notify flag is set on the server's thread, so it is read only once the
        // connection is over there. operator() calls close_tls on success, after a parse error and
        // after a throw.
        ASSERT_TRUE(server->wait_done());
        EXPECT_TRUE(server->client_sent_close_notify());
    }
}

TEST(WebClient, EveryCertificateOfTheCaTextIsTrusted)
{
    ServerFixture f;
    // The trusted CA comes second in the text, so passing shows that certificates after the first
    // are loaded too.
    const std::string both = testkit::read_file(certs().other_ca_pem) + ca_text();
    https::WebClient client(f.io, "127.0.0.1", std::to_string(f.port), "/api/echo", both);
    ASSERT_EQ(0, client.done.load()) << client.error_text;
    ASSERT_TRUE(run_exchange(client));
    EXPECT_EQ("", client.error_text);
}

TEST(WebClient, RequestIsWrittenAsSpecified)
{
    // The expected order is the request line, Accept-Encoding, the caller's headers in key order,
    // then Connection and Content-Length. An empty path is sent as "/".
    const struct {
        std::string path, body;
        std::map<std::string, std::string> headers;
        std::string expected;
    } cases[] = {
        {"", "", {},
         "POST / HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"/api/tasks", "k=v", {{"X-zovagent-idb", "2"}, {"X-zovagent-ida", "1"}},
         "POST /api/tasks HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-zovagent-ida: 1\r\n"
         "X-zovagent-idb: 2\r\nConnection: close\r\nContent-Length: 3\r\n\r\nk=v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // This reply has no length, so the client finishes at once with an empty body.
        auto server = raw_server({"HTTP/1.1 200 OK\r\n\r\n"});
        boost::asio::io_context io;
        https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), c.path, ca_text());
        ASSERT_EQ(0, client.done.load()) << client.error_text;
        client.request_headers = c.headers;
        client.request_body = c.body;
        ASSERT_TRUE(run_exchange(client));
        EXPECT_EQ("", client.error_text);
        // received holds the head and the body. A body no larger than buffer_size is appended to
        // the head and written in the same write.
        EXPECT_EQ(c.expected, server->received());
    }
}

TEST(WebClient, LineBreaksInHeadersAreRefusedAndNothingIsWritten)
{
    // These cover CR LF in a value, a bare LF in a value, and a line break in a name. request_head
    // checks each name and value.
    const std::map<std::string, std::string> bad[] = {
        {{"X-Evil", "a\r\nX-Injected: 1"}},
        {{"X-Evil", "a\nb"}},
        {{"X-Evil\r\nX-Injected", "1"}},
    };
    for (const auto& headers : bad) {
        auto server = raw_server({"HTTP/1.1 200 OK\r\n\r\n"});
        {
            boost::asio::io_context io;
            https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/", ca_text());
            ASSERT_EQ(0, client.done.load()) << client.error_text;
            client.request_headers = headers;
            ASSERT_TRUE(run_exchange(client));
            // request_head throws before any write, and operator() turns the throw into
            // error_text.
            EXPECT_NE(std::string::npos, client.error_text.find("CR or LF"));
        }
        ASSERT_TRUE(server->wait_done());
        // The server's side ends with nothing received, because the connection was closed without
        // writing a byte.
        EXPECT_EQ("", server->received());
    }
}

TEST(WebClient, UntrustedServerFailsTheHandshakeAndGetsNothing)
{
    {
        auto server = std::make_unique<RawTlsServer>(certs().other_cert_pem, certs().other_key_pem,
                                                     "", std::vector<std::string>{"unused"});
        boost::asio::io_context io;
        https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/", ca_text());
        EXPECT_EQ(1, client.done.load());
        EXPECT_EQ(0u, client.error_text.rfind("handshake", 0)) << client.error_text;
        ASSERT_TRUE(server->wait_done());
        EXPECT_TRUE(server->handshake_failed());
        EXPECT_EQ("", server->received());
    }
    // Against the real server: no request reaches its handler.
    ServerFixture f;
    // handled is static and shared by every fixture, so the test compares against a snapshot
    // instead of zero.
    const int handled = TestSession::handled;
    {
        https::WebClient client(f.io, "127.0.0.1", std::to_string(f.port), "/api/echo",
                         testkit::read_file(certs().other_ca_pem));
        EXPECT_EQ(1, client.done.load());
        EXPECT_EQ(0u, client.error_text.rfind("handshake", 0)) << client.error_text;
    }
    // The server's side must be finished before its counter and log are read.
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(handled, TestSession::handled.load());
    EXPECT_EQ(std::string::npos, f.log_text().find(runtime::msg::thread_got));
}

TEST(WebClient, ConstructionFailures)
{
    boost::asio::io_context io;
    {
        // Nothing listens.
        const testkit::ClosedPort closed;
        https::WebClient client(io, "127.0.0.1", std::to_string(closed.port()), "/", ca_text());
        // A failed construction leaves done at 1, so there is nothing to start or wait for.
        EXPECT_EQ(1, client.done.load());
        EXPECT_EQ(0u, client.error_text.rfind("connect", 0)) << client.error_text;
    }
    {
        auto server = raw_server({});
        // An empty CA makes client_context's configuration throw. It then returns a fresh context
        // that is not kept. connect sees that context's verify mode is still none, configures it
        // again, and this time the error escapes, named after add_certificate_authority.
        https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/", "");
        EXPECT_EQ(1, client.done.load());
        EXPECT_EQ(0u, client.error_text.rfind("add_certificate_authority", 0)) << client.error_text;
    }
    {
        // Resolving a non-numeric service fails. Its text comes from the resolver, so only its
        // presence is checked.
        https::WebClient client(io, "127.0.0.1", "not-a-port", "/", ca_text());
        EXPECT_EQ(1, client.done.load());
        EXPECT_NE("", client.error_text);
    }
}

TEST(WebClient, ServerThatNeverAnswersHitsTheReadDeadline)
{
    auto server = raw_server({}, /*answer=*/false);
    boost::asio::io_context io;
    https::WebClient client(io, "127.0.0.1", std::to_string(server->port()), "/", ca_text());
    ASSERT_EQ(0, client.done.load()) << client.error_text;
    // The 1000 ms read time-out is longer than the 100 ms wait below, so the exchange is certainly
    // still running when that wait gives up.
    client.read_timeout_ms = 1000;
    client.start();
    // A bounded wait gives up while the exchange still waits for the server.
    EXPECT_FALSE(client.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    EXPECT_EQ(0, client.done.load());
    // An unbounded wait returns once read_some times out and the thread sets done.
    client.wait();
    EXPECT_EQ(1, client.done.load());
    EXPECT_EQ(0u, client.error_text.rfind("read_some", 0)) << client.error_text;
}

TEST(WebClient, HandshakeWithSilentServerHitsTheConnectDeadline)
{
    // A listener that accepts TCP but never speaks TLS.
    boost::asio::io_context io;
    // The acceptor listens but never accepts. The kernel still completes TCP, so the connect
    // succeeds, while the TLS handshake gets no reply until the 200 ms deadline.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    https::WebClient client(io, "127.0.0.1", std::to_string(silent.local_endpoint().port()), "/",
                     ca_text(), 200);
    EXPECT_EQ(1, client.done.load());
    EXPECT_EQ(0u, client.error_text.rfind("handshake", 0)) << client.error_text;
    // No thread was started, so the destructor's join is skipped.
    client.wait();   // a failed construction is done: no exchange to wait for
}

TEST(WebClient, RepliesAcrossRecords)
{
    const std::string gz = runtime::gzip_string("zipped");
    const struct {
        std::string name;
        std::vector<std::string> records;
        std::string error, body;
    } cases[] = {
        {"one record", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "", "hello"},
        {"body over records",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "defg", "hij"}, "", "abcdefghij"},
        {"head over records", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 0\r\n\r\n"},
         "http parsing error", ""},
        {"307 without length", {"HTTP/1.1 307 OK\r\nRefresh: 0; url=/index.html\r\n\r\n"}, "", ""},
        {"no length, body in first read", {"HTTP/1.1 200 OK\r\n\r\nloose bytes"}, "", "loose bytes"},
        {"more than the length in first read", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd"},
         "", "abcd"},
        {"gzip body",
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) +
          "\r\nContent-Encoding: gzip\r\n\r\n" + gz},
         "", "zipped"},
        {"GZIP in capitals",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: GZIP\r\n\r\nasis"}, "", "asis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = exchange_with(c.records);
        EXPECT_EQ(c.error, got.error);
        EXPECT_EQ(c.body, got.body);
    }
}

// A server cannot make the client hold more than its ceiling: a declared
// length above it fails at once, a gzip body stops inflating at it.
TEST(WebClient, RepliesAboveTheCeilingAreRefused)
{
    // These compress to a few bytes, so the declared length passes. Only gunzip_string_limited's
    // output limit of 1000 stops the second one.
    const std::string fits = runtime::gzip_string(std::string(1000, 'z'));
    const std::string bomb = runtime::gzip_string(std::string(1001, 'z'));
    const auto gzip_reply = [](const std::string& gz) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) +
               "\r\nContent-Encoding: gzip\r\n\r\n" + gz;
    };
    const struct {
        std::string name;
        std::string reply;
        uint64_t ceiling;
        std::string error;   // the start of the error text; "" for success
    } cases[] = {
        {"2 GiB declared", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nab",
         https::WebClient::default_max_reply_body, "reply of 2147483647 bytes is above the limit of 67108864"},
        {"beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n",
         https::WebClient::default_max_reply_body, "reply of 9000000000 bytes is above the limit"},
        {"one byte over", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", 1000,
         "reply of 1001 bytes is above the limit of 1000"},
        {"at the ceiling", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3, ""},
        {"inflates to the ceiling", gzip_reply(fits), 1000, ""},
        {"inflates beyond it", gzip_reply(bomb), 1000, "gzip error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = exchange_with({c.reply}, "", c.ceiling);
        if (c.error.empty()) {
            EXPECT_EQ("", got.error);
            EXPECT_FALSE(got.body.empty());
        } else {
            EXPECT_EQ(got.error.rfind(c.error, 0), 0u) << got.error;
            // The throw comes before response_body is assigned, so no partial body is kept.
            EXPECT_EQ("", got.body);
        }
    }
}

TEST(WebClient, ReplyHeadAndHeadersAreKept)
{
    const Outcome split = exchange_with({"HTTP/1.1 200 OK\r\nX-a: 1", "\r\n\r\n"});
    // When the head is incomplete, response_head holds the whole first read, for diagnosis.
    EXPECT_EQ("http parsing error", split.error);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-a: 1", split.head);

    const Outcome got = exchange_with(
        {"HTTP/1.1 404 OK\r\nX-zovagent: yes\r\nX-zovagent: no\r\nContent-Length: 3\r\n\r\nabc"});
    EXPECT_EQ("", got.error);
    EXPECT_EQ("HTTP/1.1 404 OK\r\nX-zovagent: yes\r\nX-zovagent: no\r\nContent-Length: 3\r\n\r\n",
              got.head);
    // The test expects the first of two same-named headers to be the one kept.
    EXPECT_EQ("yes", got.headers.at("X-zovagent"));

    // A non-numeric length and a body that is not gzip each end in some error. Their texts come
    // from code that is not checked here.
    EXPECT_NE("", exchange_with({"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n"}).error);
    EXPECT_NE("", exchange_with({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                                 "Content-Encoding: gzip\r\n\r\nbad"}).error);
}
