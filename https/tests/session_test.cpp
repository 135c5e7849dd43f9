// The HTTP dialect of a connection, over real TLS on loopback: framing of
// heads and bodies across records, static files from a folder and from the
// web archive, keep-alive, time-outs and what the log shows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "https/http_framing.h"
#include "https/mime_types.h"
#include "runtime/gzip.h"
#include "runtime/messages.h"
#include "https/tests/tls_helper.h"

using namespace tls_test;

namespace {

// The exact 404 reply the tests expect for any path the server cannot serve: a 42-byte body and no
// security headers, so replies are compared with it byte for byte.
const std::string not_found =
    "HTTP/1.1 404 OK\r\nContent-Length: 42\r\n\r\nThe requested resource could not be found.";

// The server's own security header block, placed right after the last header line and before the
// next one or the blank line, so replies below can be built by plain concatenation.
const std::string security = https::Session::static_security_headers;
// /LICENSE comes from the archive and its name has no dot, so the reply has no Content-Type; the
// body "archive licence text" is 20 bytes.
const std::string licence_reply =
    "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n" + security + "\r\narchive licence text";

// A whole GET head: each extra header must end with its own CRLF, and the final CRLF is the blank
// line that ends the head.
std::string get(const std::string& path, const std::string& headers = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// Only the head of a POST, with the body sent separately by the caller; the length is text so
// tests can pass malformed values such as "-1" or "0x10".
std::string post_head(const std::string& path, const std::string& length,
                      const std::string& headers = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Length: " + length + "\r\n\r\n";
}

// Counts matches, overlapping ones included, because each search restarts one past the last match:
// "aa" in "aaa" gives 2.
std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A fixture whose "general.www" is a real folder with a secret beside it.
struct WwwFixture : ServerFixture {
    // The false argument keeps the server unstarted until the folder and the "general.www" setting
    // are in place, and start() at the end brings it up with them.
    explicit WwwFixture(const Settings& extra = {})
        : ServerFixture(extra, false)
    {
        namespace fs = std::filesystem;
        // Creates both the folder and its "sub" child, so "/sub" and "/sub/" have an index to
        // serve.
        fs::create_directories(www + "/sub");
        testkit::write_file(www + "/index.html", "www index");
        testkit::write_file(www + "/sub/index.html", "sub index");
        testkit::write_file(www + "/README", "no extension");
        testkit::write_file(dir / "secret.txt", "TOP SECRET");
        // A link inside the folder that points at the fixture's directory, where secret.txt lies,
        // so that following links would reach the secret.
        fs::create_directory_symlink(dir.path(), www + "/link");
        config.settings.put("general.www", www);
        start();
    }
};

}  // namespace

// The head arrives in three TLS records; the server must read until the blank line and parse only
// then, and with no keep-alive the connection closes after the reply.
TEST(SessionFraming, HeadInThreeRecordsIsCompletedAndParsedOnce)
{
    ServerFixture f;
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send("GET /api/echo?x=1 HTTP/1.1\r\n");
        c.send("Host: localhost\r\n");
        c.send("Accept: */*\r\n\r\n");
        // The echo handler answers with the method and path on one line, then each parameter on
        // its own line.
        const auto reply = split_reply(c.read_reply());
        EXPECT_EQ("GET /api/echo\nx=1\n", reply.second);
        EXPECT_TRUE(c.wait_closed());
    }
    // Waiting for idle and for the closing line makes sure the session has finished logging before
    // the drained log is searched.
    ASSERT_TRUE(f.wait_idle());
    ASSERT_TRUE(f.log_contains(runtime::msg::closing_connection));
    const std::string log = f.drained_log_text();
    // Three records mean two further reads after the first, each traced once.
    EXPECT_EQ(2u, count_of(log, runtime::msg::request_again_traced));
    EXPECT_EQ(1u, count_of(log, runtime::msg::head_parsed));
    EXPECT_NE(std::string::npos, log.find(std::string(runtime::msg::compression_flag) + "0"));
    EXPECT_NE(std::string::npos, log.find(runtime::msg::request_handled));
}

// The body arrives in a record after the head and is read by its Content-Length of 12; the echo
// shows it form-decoded, "x+y%21" becoming "x y!".
TEST(SessionFraming, PostBodyInLaterRecordIsReadByLength)
{
    ServerFixture f;
    const std::string body = "a=1&b=x+y%21";
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(post_head("/api/echo", std::to_string(body.size())));
        c.send(body);
        EXPECT_EQ("POST /api/echo\na=1\nb=x y!\n", split_reply(c.read_reply()).second);
    }
    EXPECT_TRUE(f.log_contains(runtime::msg::body_due + std::to_string(body.size())));
}

// Seven body bytes ride with the head, so the session must read the other 13 by length, in two
// more records.
TEST(SessionFraming, PostBodyPartlyWithHeadGetsTheRestRead)
{
    ServerFixture f;
    const std::string body = "first=one&second=two";
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(post_head("/api/echo", std::to_string(body.size())) + body.substr(0, 7));
        c.send(body.substr(7, 5));
        c.send(body.substr(12));
        EXPECT_EQ("POST /api/echo\nfirst=one\nsecond=two\n", split_reply(c.read_reply()).second);
    }
    // 20 body bytes less the 7 that came with the head leaves 13 still due.
    EXPECT_TRUE(f.log_contains(runtime::msg::chunk_due + std::to_string(body.size() - 7)));
}

// A zero length reads no body; the echo prints "=" for the empty parameter list, as it does for a
// GET without a query.
TEST(SessionFraming, PostWithZeroLengthReadsNothing)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(post_head("/api/echo", "0"));
    EXPECT_EQ("POST /api/echo\n=\n", split_reply(c.read_reply()).second);
    EXPECT_TRUE(f.log_contains(std::string(runtime::msg::body_due) + "0"));
}

// Signs, spaces, hex, exponent and decimal forms, and values from 2147483648 up are each refused;
// the connection closes and no reply byte arrives.
TEST(SessionFraming, BadContentLengthEndsConnectionWithoutReply)
{
    ServerFixture f;
    for (const std::string length :
         {"-1", "abc", "2147483648", "99999999999999999999", "1e3", "+5", "0x10", "5 5", "1.0"}) {
        SCOPED_TRACE(length);
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(post_head("/api/echo", length) + "a=1");
        EXPECT_TRUE(c.wait_closed());
        // rest holds whatever reply bytes the client read; empty means the server sent nothing
        // before closing.
        EXPECT_EQ("", c.rest);
    }
    // One log check after the loop is enough to show the refusals went through the session's error
    // path.
    EXPECT_TRUE(f.log_contains(std::string(runtime::msg::session_error) + "invalid Content-Length"));
    // The handler saw none of them.
    EXPECT_EQ(std::string::npos, f.log_text().find(runtime::msg::request_handled));
}

// With a ceiling of 100, a declared length of 101 closes the connection, while exactly 100 ("v="
// plus 98 bytes) is still served.
TEST(SessionFraming, BodyAboveTheCeilingEndsConnection)
{
    ServerFixture f(Settings{{"general.max_body_size", "100"}});
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(post_head("/api/echo", "101") + std::string(101, 'a'));
        EXPECT_TRUE(c.wait_closed());
        EXPECT_EQ("", c.rest);
    }
    EXPECT_TRUE(f.log_contains(std::string(runtime::msg::session_error) + "Content-Length above the limit"));
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(post_head("/api/echo", "100") + "v=" + std::string(98, 'b'));
    // The limit is inclusive: this 100-byte body is echoed whole.
    EXPECT_EQ("POST /api/echo\nv=" + std::string(98, 'b') + "\n", split_reply(c.read_reply()).second);
}

// Header lines keep coming but the blank line never does; the server gives up with "incomplete
// request head" and the handler count from the test session does not move.
TEST(SessionFraming, HeadThatNeverEndsEndsTheConnectionUnanswered)
{
    ServerFixture f;
    const int handled_before = TestSession::handled.load();
    TlsConnection conn(f.port, f.certs.ca_pem);
    conn.send("GET /api/echo HTTP/1.1\r\n");
    for (int i = 0; i < 10; ++i)
        conn.send("X-Filler: " + std::to_string(i) + "\r\n");
    EXPECT_TRUE(conn.wait_closed());
    EXPECT_EQ("", conn.rest);
    EXPECT_TRUE(f.log_contains(std::string(runtime::msg::session_error) + "incomplete request head"));
    EXPECT_EQ(handled_before, TestSession::handled.load());
}

// A head that one reader could frame otherwise than we do is answered 400
// and the connection closes; what follows it is never served.
TEST(SessionFraming, MalformedHeadsAreRefusedWith400)
{
    // Each case carries bytes a differing parser could take for a second request; only the 400 may
    // come back, proving nothing after it was served.
    ServerFixture f;
    // The exact refusal: empty body and an explicit close.
    const std::string bad_request =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string record;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"first line of one word", "GET\r\nHost: h\r\n\r\n",
         std::string(runtime::msg::session_error) + "request refused: request line of fewer than three tokens"},
        {"chunked body", "POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
         std::string(runtime::msg::session_error) + "request refused: Transfer-Encoding is not accepted"},
        {"length and lower-case transfer coding",
         post_head("/api/echo", "3", "transfer-encoding: identity\r\n") + "a=1",
         std::string(runtime::msg::session_error) + "request refused: Transfer-Encoding is not accepted"},
        {"two different lengths", post_head("/api/echo", "3", "content-length: 13\r\n") + "a=1" + get("/api/echo"),
         std::string(runtime::msg::session_error) + "request refused: conflicting Content-Length values"},
        {"blank between a length's name and colon",
         "POST /api/echo HTTP/1.1\r\nContent-Length : 13\r\n\r\n" + get("/api/echo"),
         std::string(runtime::msg::session_error) + "request refused: white space before a header's colon"},
        {"folded line", "POST /api/echo HTTP/1.1\r\nX-A: 1\r\n Content-Length: 13\r\n\r\n" + get("/api/echo"),
         std::string(runtime::msg::session_error) + "request refused: folded header line"},
    };
    // The handler counter taken before each case must be unchanged after, so none of the refused
    // requests reached a handler.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int handled_before = TestSession::handled.load();
        TlsConnection conn(f.port, f.certs.ca_pem);
        conn.send(c.record);
        EXPECT_TRUE(conn.wait_closed());
        EXPECT_EQ(bad_request, conn.rest);
        EXPECT_TRUE(f.log_contains(c.logged));
        EXPECT_EQ(handled_before, TestSession::handled.load());
    }
}

// A body belongs to its request whatever the case of "Content-Length" and
// whatever the method: it never runs as a request of its own.
TEST(SessionFraming, BodyIsTakenByLengthInAnyCase)
{
    // Each body is consumed by its length, whatever the case of the header name and whatever the
    // method, so a request hidden in a body is never run on its own.
    ServerFixture f;
    const std::string smuggled = get("/api/echo?smuggled=1");
    struct Case {
        const char* name;
        std::string request;
        std::string echoed;
    };
    // A POST echoes its smuggled body as form text; a GET with a body still consumes it but echoes
    // only its query.
    const std::vector<Case> cases = {
        {"lower-case length",
         "POST /api/echo HTTP/1.1\r\ncontent-length: 7\r\n\r\na=1&b=2", "POST /api/echo\na=1\nb=2\n"},
        {"upper-case length",
         "POST /api/echo HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nx=9", "POST /api/echo\nx=9\n"},
        {"request hidden in a POST body",
         "POST /api/echo HTTP/1.1\r\ncontent-length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "POST /api/echo\nGET /api/echo?smuggled=1 HTTP/1.1\r\nHost: localhost\n"},
        {"request hidden in a GET body",
         "GET /api/echo?q=1 HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "GET /api/echo\nq=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsConnection conn(f.port, f.certs.ca_pem);
        conn.send(c.request);
        EXPECT_EQ(c.echoed, split_reply(conn.read_reply()).second);
        // One request, one answer: nothing follows before the end.
        EXPECT_TRUE(conn.wait_closed());
        EXPECT_EQ("", conn.rest);
    }
}

// Without keep-alive, a second request already in the same record is still answered, in order, and
// only then does the connection close.
TEST(SessionFraming, TwoRequestsInOneRecordAreAnsweredInOrder)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE") + get("/nothing"));
    EXPECT_EQ(licence_reply, c.read_reply());
    EXPECT_EQ(not_found, c.read_reply());
    EXPECT_TRUE(c.wait_closed());
}

// Both kept-alive requests are answered, the connection stays open, and a third request without
// keep-alive is answered and ends it.
TEST(SessionFraming, KeptAliveRequestsWaitingInOneRecordAreAllAnswered)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    const std::string keep = "Connection: keep-alive\r\n";
    c.send(get("/LICENSE", keep) + get("/nothing", keep));
    EXPECT_EQ(licence_reply, c.read_reply());
    EXPECT_EQ(not_found, c.read_reply());
    // Still open for a later request.
    c.send(get("/LICENSE"));
    EXPECT_NE("", c.read_reply());
    EXPECT_TRUE(c.wait_closed());
}

// Only the lower-case "keep-alive" token keeps the connection; "Keep-Alive" is treated as close,
// so the connection ends after one reply.
TEST(SessionFraming, KeepAliveNeedsLowerCaseToken)
{
    ServerFixture f;
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get("/LICENSE", "Connection: keep-alive\r\n"));
        EXPECT_NE("", c.read_reply());
        c.send(get("/nothing", "Connection: keep-alive\r\n"));
        EXPECT_EQ(not_found, c.read_reply());
        c.send(get("/LICENSE"));
        EXPECT_NE("", c.read_reply());
        EXPECT_TRUE(c.wait_closed());
    }
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE", "Connection: Keep-Alive\r\n"));
    EXPECT_NE("", c.read_reply());
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(f.log_contains(runtime::msg::keep_alive));
}

// A handler reply closes the connection even when keep-alive was asked; a static reply would have
// kept it.
TEST(SessionFraming, HandlerReplyEndsConnectionEvenWithKeepAlive)
{
    ServerFixture f;
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get("/api/echo", "Connection: keep-alive\r\n"));
        EXPECT_NE("", c.read_reply());
        EXPECT_TRUE(c.wait_closed());
    }
    // Unless a further request already waits in what was read.
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/api/echo", "Connection: keep-alive\r\n") + get("/LICENSE"));
    EXPECT_EQ("GET /api/echo\n=\n", split_reply(c.read_reply()).second);
    EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
    EXPECT_TRUE(c.wait_closed());
}

// /api/throw makes the handler fail: the session logs "handler failed" and closes without sending
// a reply.
TEST(SessionFraming, HandlerErrorEndsConnectionWithoutReply)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/api/throw"));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ("", c.rest);
    EXPECT_TRUE(f.log_contains(std::string(runtime::msg::session_error) + "handler failed"));
}

// The time-out counts from the accept and also bounds the handshake and the
// first request, so it leaves room for a client on a loaded machine.
constexpr const char* short_io_timeout_ms = "2000";

// After the kept-alive reply nothing more is sent, so the two-second per-read time-out ends the
// connection; 15 seconds leaves room on a slow machine.
TEST(SessionTimeouts, IdleKeptAliveConnectionEnds)
{
    ServerFixture f(Settings{{"general.session_io_timeout_ms", short_io_timeout_ms}});
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE", "Connection: keep-alive\r\n"));
    EXPECT_NE("", c.read_reply());
    EXPECT_TRUE(c.wait_closed(15000));
    EXPECT_TRUE(f.log_contains(runtime::msg::session_error));
}

// Ten body bytes are declared but only three sent, so the per-read time-out ends the connection
// without a reply.
TEST(SessionTimeouts, BodyThatNeverComesEndsConnection)
{
    ServerFixture f(Settings{{"general.session_io_timeout_ms", short_io_timeout_ms}});
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(post_head("/api/echo", "10") + "a=1");
    EXPECT_TRUE(c.wait_closed(15000));
    EXPECT_EQ("", c.rest);
    EXPECT_TRUE(f.log_contains(runtime::msg::session_error));
}

// Each read of the body comes within the per-read time-out, but the request
// as a whole does not come within its own.
TEST(SessionTimeouts, TrickledBodyIsCutAtTheRequestDeadline)
{
    // Each byte comes within 200 ms, well under the 1000 ms per-read time-out, but 40 bytes would
    // take about 8 seconds, far past the 1500 ms request deadline.
    ServerFixture f(Settings{{"general.session_io_timeout_ms", "1000"},
                             {"general.request_timeout_ms", "1500"}});
    const int bytes = 40;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(post_head("/api/echo", std::to_string(bytes)));
    int sent = 0;
    bool closed = false;
    // The loop stops at the first sign of the close: a send that throws, or a wait that sees it;
    // sent counts only bytes sent before that.
    for (; sent < bytes && !closed; ++sent) {
        try {
            c.send("a");
        } catch (const std::exception&) {
            closed = true;
            break;
        }
        // Well inside the per-read time-out.
        closed = c.wait_closed(200);
    }
    EXPECT_TRUE(closed);
    // Fewer than 40 bytes went out, so the deadline, not the end of the body, ended the request,
    // and the handler never ran.
    EXPECT_LT(sent, bytes);
    EXPECT_EQ("", c.rest);
    EXPECT_TRUE(f.log_contains(runtime::msg::session_error));
    EXPECT_EQ(std::string::npos, f.log_text().find(runtime::msg::request_handled));
}

// The request clock starts again for each kept-alive request: the third
// request comes after more than one request time-out on the same connection,
// with a wide margin for each (the idle wait counts towards the next request).
TEST(SessionTimeouts, RequestDeadlineIsPerRequest)
{
    // Three requests spaced 1100 ms apart span more than one 2000 ms deadline, so all three
    // succeeding shows the clock restarts per request.
    ServerFixture f(Settings{{"general.request_timeout_ms", "2000"}});
    TlsConnection c(f.port, f.certs.ca_pem);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        c.send(get("/LICENSE", "Connection: keep-alive\r\n"));
        EXPECT_EQ("archive licence text", split_reply(c.read_reply()).second);
    }
}

TEST(SessionTimeouts, SilentClientsBeforeTheFirstRequestAreDropped)
{
    // With a 300 ms time-out, both a client that never starts a handshake and one that stops after
    // it are dropped, and no worker thread is ever taken for them.
    ServerFixture f(Settings{{"general.session_io_timeout_ms", "300"}});
    // No handshake at all.
    int fd = testkit::connect_loopback(f.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tcp_closed(fd, 15000));
    ::close(fd);
    // A handshake, then nothing.
    TlsConnection c(f.port, f.certs.ca_pem);
    EXPECT_TRUE(c.wait_closed(15000));
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(std::string::npos, f.log_text().find(runtime::msg::thread_got));
}

// A client that leaves right after its handshake is closed from the event loop without a thread
// being taken, and the listener keeps serving.
TEST(SessionStart, ClientLeavingAfterHandshakeGetsNoThread)
{
    ServerFixture f;
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.drop();
    }
    ASSERT_TRUE(f.wait_idle());
    ASSERT_TRUE(f.log_contains(runtime::msg::closing_connection));
    EXPECT_EQ(std::string::npos, f.log_text().find(runtime::msg::thread_got));
    // The server goes on serving.
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE"));
    EXPECT_NE("", c.read_reply());
}

// Clients stalled in the middle of their handshake, before their first byte
// or in the middle of a request head wait on the event loop: none of them
// holds a thread, and a client behind them is served at once.
TEST(SessionStart, StalledClientsHoldNoThreadAndDelayNoOne)
{
    // Twenty each of three kinds of stalled client: half a ClientHello, a silent TLS client, and a
    // TLS client with half a head.
    ServerFixture f(Settings{{"general.session_io_timeout_ms", "60000"}});
    ASSERT_TRUE(f.wait_idle());
    const int threads_before = testkit::thread_count();
    constexpr int each = 20;
    std::vector<int> raw;
    std::vector<std::unique_ptr<TlsConnection>> tls;
    // A TLS record header that announces a ClientHello which never comes.
    const std::string half_hello("\x16\x03\x01\x02\x00\x01", 6);
    for (int i = 0; i < each; ++i) {
        raw.push_back(testkit::connect_loopback(f.port, "127.0.0.2"));
        ASSERT_GE(raw.back(), 0);
        ASSERT_EQ(static_cast<ssize_t>(half_hello.size()),
                  ::send(raw.back(), half_hello.data(), half_hello.size(), MSG_NOSIGNAL));
        tls.push_back(std::make_unique<TlsConnection>(f.port, f.certs.ca_pem));
        tls.push_back(std::make_unique<TlsConnection>(f.port, f.certs.ca_pem));
        tls.back()->send("GET /LICENSE HTTP/1.1\r\nHost: x");
    }
    // All 60 stalled connections must be admitted before the probe, so it truly arrives behind
    // them.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return f.server->connections().total() == static_cast<std::size_t>(3 * each); },
        std::chrono::seconds(15)));
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE"));
    EXPECT_EQ(licence_reply, c.read_reply());
    // Threads that served earlier connections may wait for the next one, but
    // no thread was started for the stalled ones.
    EXPECT_LE(testkit::thread_count(), threads_before + 2);
    for (int fd : raw)
        ::close(fd);
}

// The server's end of a connection is a TLS close_notify whichever way it
// ends, so a client can tell a whole reply from a cut one and keep its
// session for the next connection.
TEST(SessionClose, EveryWayAConnectionEndsSendsCloseNotify)
{
    struct Row {
        const char* what;
        std::string request;
        bool client_closes;
    };
    // Each row ends the connection one way: a plain static reply, handler reply, handler error,
    // body over the 1000-byte ceiling, idle time-out after keep-alive, silence after the
    // handshake, or the client's own close_notify.
    const std::vector<Row> rows = {
        {"static reply without keep-alive", get("/api/unknown"), false},
        {"handler reply", post_head("/api/echo", "3") + "a=1", false},
        {"handler error", post_head("/api/throw", "0"), false},
        {"body above the ceiling", post_head("/api/echo", "100000"), false},
        {"kept-alive connection left idle", get("/LICENSE", "Connection: keep-alive\r\n"), false},
        {"silence after the handshake", "", false},
        {"client ends a kept-alive connection", get("/LICENSE", "Connection: keep-alive\r\n"), true},
    };
    ServerFixture f(Settings{{"general.session_io_timeout_ms", short_io_timeout_ms},
                             {"general.max_body_size", "1000"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TlsConnection c(f.port, f.certs.ca_pem);
        if (!row.request.empty())
            c.send(row.request);
        // Here the client reads its reply and closes first; the server must still answer with a
        // close_notify of its own.
        if (row.client_closes) {
            EXPECT_EQ(licence_reply, c.read_reply());
            c.close_notify();
        }
        ASSERT_TRUE(c.wait_closed(15000));
        // An empty error means the client saw an orderly TLS close, not a reset or truncation.
        EXPECT_EQ("", c.error);
        EXPECT_TRUE(peer_sent_close_notify(c));
    }
    EXPECT_TRUE(f.wait_idle());
}

// A burst of requests on a kept connection is served on the thread that
// served the first one, while each next request comes within the wait; with
// no wait, every request goes from the event loop to a thread and back.
TEST(SessionKeepAlive, BurstStaysOnItsThreadWhileRequestsFollow)
{
    // hand_offs counts moves of the connection from the event loop to a thread; loop_returns
    // counts moves back.
    struct Row {
        const char* wait_ms;
        std::size_t hand_offs;     // of a burst of `requests`
        std::size_t loop_returns;  // while the client still holds it
    };
    constexpr std::size_t requests = 5;
    // With no wait, every one of the five requests is handed to a thread and returned; with a long
    // wait, one hand-off serves the whole burst and nothing returns.
    const std::vector<Row> rows = {
        {"0", requests, requests},
        {"60000", 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("wait ") + row.wait_ms);
        ServerFixture f(Settings{{https::Session::keep_on_thread_key, row.wait_ms}});
        {
            TlsConnection c(f.port, f.certs.ca_pem);
            for (std::size_t i = 0; i < requests; ++i) {
                // Static replies, found or 404, keep the connection when keep-alive is asked, so
                // the burst alternates them on one connection.
                c.send(get(i % 2 ? "/nothing" : "/LICENSE", "Connection: keep-alive\r\n"));
                EXPECT_EQ(i % 2 ? not_found : licence_reply, c.read_reply());
            }
            EXPECT_EQ(f.server->thread_hand_offs(), row.hand_offs);
            // A return to the loop may come just after the reply is read, so it is waited for
            // before the exact count is compared.
            EXPECT_TRUE(testkit::wait_until([&] { return f.server->loop_returns() >= row.loop_returns; },
                                            std::chrono::seconds(15)));
            EXPECT_EQ(f.server->loop_returns(), row.loop_returns);
            EXPECT_EQ(f.server->thread_hand_offs(), row.hand_offs);
        }
        EXPECT_TRUE(f.wait_idle());
    }
}

// A kept connection whose next request does not come within the wait goes
// back to the event loop, with what has come of that request, and is served
// from there: by a thread again once the request is whole.
TEST(SessionKeepAlive, QuietConnectionGoesBackToTheLoop)
{
    // A 100 ms wait on the thread: a partial next request goes back to the loop, which hands it to
    // a thread again once the head is whole.
    ServerFixture f(Settings{{https::Session::keep_on_thread_key, "100"}});
    TlsConnection c(f.port, f.certs.ca_pem);
    const std::string next = get("/LICENSE", "Connection: keep-alive\r\n");
    c.send(next);
    ASSERT_EQ(licence_reply, c.read_reply());
    // Twenty bytes are less than a whole head, so the thread's wait runs out and the session goes
    // back to the loop holding them.
    c.send(next.substr(0, 20));
    ASSERT_TRUE(testkit::wait_until([&] { return f.server->loop_returns() == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(f.server->thread_hand_offs(), 1u);
    c.send(next.substr(20));
    EXPECT_EQ(licence_reply, c.read_reply());
    // The rest completes the head on the loop, which makes the second hand-off.
    EXPECT_EQ(f.server->thread_hand_offs(), 2u);
    // And quiet once more: back to the loop, still open.
    ASSERT_TRUE(testkit::wait_until([&] { return f.server->loop_returns() == 2; }, std::chrono::seconds(15)));
    // The final request has no keep-alive, so after the third hand-off the 404 ends the
    // connection.
    c.send(get("/nothing"));
    EXPECT_EQ(not_found, c.read_reply());
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(f.server->thread_hand_offs(), 3u);
}

// A client that does not take gzip gets an archive entry inflated, byte for
// byte, request after request; the archive keeps one inflated copy of it.
TEST(SessionStatic, InflatedArchiveEntryIsKeptAndServedWhole)
{
    // Four requests without gzip each get the 23-byte script inflated; the archive keeps just one
    // inflated copy, so kept_bytes stays at 23.
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    const std::string script = "console.log('archive');";
    for (int i = 0; i < 4; ++i) {
        c.send(get("/app/main.js", "Connection: keep-alive\r\n"));
        const auto reply = split_reply(c.read_reply());
        EXPECT_EQ(script, reply.second);
        EXPECT_EQ(std::string::npos, reply.first.find("Content-Encoding"));
    }
    EXPECT_EQ(f.memfile->kept_bytes(), script.size());
    // A gzip client still gets the stored member.
    c.send(get("/app/main.js", "Accept-Encoding: gzip\r\n"));
    // A gzip client gets the archive's stored bytes as they are, and no further inflated copy is
    // kept.
    EXPECT_EQ(f.memfile->get_raw("/app/main.js"), split_reply(c.read_reply()).second);
    EXPECT_EQ(f.memfile->kept_bytes(), script.size());
}

TEST(SessionStatic, ArchiveEntryKeepsItsStoredGzipForGzipClients)
{
    // "deflate, gzip" counts as accepting gzip; "GZIP" in capitals does not, and gets the inflated
    // 23 bytes; the root path serves the archive index gzipped.
    ServerFixture f;
    const std::string stored = f.memfile->get_raw("/app/main.js");
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get("/app/main.js", "Accept-Encoding: deflate, gzip\r\n"));
        // Header order matters in these exact comparisons: length, type, the security block, then
        // the encoding.
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stored.size()) +
                      "\r\nContent-Type: application/javascript\r\n" + security +
                      "Content-Encoding: gzip\r\n\r\n" +
                      stored,
                  c.read_reply());
    }
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get("/app/main.js", "Accept-Encoding: GZIP\r\n"));
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 23\r\nContent-Type: "
                  "application/javascript\r\n" +
                      security + "\r\nconsole.log('archive');",
                  c.read_reply());
    }
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/", "Accept-Encoding: gzip\r\n"));
    const auto reply = split_reply(c.read_reply());
    EXPECT_NE(std::string::npos, reply.first.find("Content-Encoding: gzip\r\n\r\n"));
    EXPECT_EQ("<html>archive index</html>", runtime::gunzip_string(reply.second));
}

TEST(SessionStatic, FilesCarryAContentPolicyThatAllowsOnlyThisServer)
{
    // The root reply carries nosniff and a policy allowing only this server for scripts and
    // styles, no frames, and no "unsafe-" source.
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/"));
    const std::string head = split_reply(c.read_reply()).first;
    for (const char* line : {"\r\nX-Content-Type-Options: nosniff\r\n",
                             "\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; "
                             "style-src 'self';"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, head.find(line));
    }
    EXPECT_NE(std::string::npos, head.find("; frame-ancestors 'none'\r\n"));
    EXPECT_EQ(std::string::npos, head.find("unsafe-"));
}

// An archive name without a dot gets no Content-Type line at all.
TEST(SessionStatic, NameWithoutDotHasNoContentType)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/LICENSE"));
    EXPECT_EQ(licence_reply, c.read_reply());
}

// An unknown path gets the 404, closes as asked, and logs that the file is not in the archive.
TEST(SessionStatic, MissingFileGets404AndConnectionEnds)
{
    ServerFixture f;
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/api/unknown", "Connection: close\r\n"));
    EXPECT_EQ(not_found, c.read_reply());
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(f.log_contains(runtime::msg::file_not_in_archive));
}

TEST(SessionStatic, FolderFilesWinOverTheArchive)
{
    // Folder files shadow the archive; repeated slashes and a folder path with or without a slash
    // all reach its index.html.
    WwwFixture f;
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/", "www index"}, {"/index.html", "www index"}, {"/sub", "sub index"},
             {"/sub/", "sub index"}, {"//sub//index.html", "sub index"}}) {
        SCOPED_TRACE(path);
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get(path, "Accept-Encoding: gzip\r\n"));
        const auto reply = split_reply(c.read_reply());
        // A short path is sent as it is, even to a gzip client.
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: text/html\r\n" + security + "\r\n",
                  reply.first);
        EXPECT_EQ(body, reply.second);
    }
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get("/README"));
    // README has no dot, so like the archive's LICENSE it gets no Content-Type; its body is 12
    // bytes.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n" + security + "\r\nno extension", c.read_reply());
}

// Two 100-character folder names make a long path, and its file goes gzipped to a gzip client,
// unlike the short paths above.
TEST(SessionStatic, LongFolderPathIsCompressedForGzipClients)
{
    WwwFixture f;
    const std::string deep = "/" + std::string(100, 'd') + "/" + std::string(100, 'e');
    std::filesystem::create_directories(f.www + deep);
    testkit::write_file(f.www + deep + "/page.txt", "deep page");
    TlsConnection c(f.port, f.certs.ca_pem);
    c.send(get(deep + "/page.txt", "Accept-Encoding: gzip\r\n"));
    const auto reply = split_reply(c.read_reply());
    EXPECT_NE(std::string::npos,
              reply.first.find("Content-Type: text/plain\r\n" + security +
                                "Content-Encoding: gzip\r\n\r\n"));
    EXPECT_EQ("deep page", runtime::gunzip_string(reply.second));
}

// Dot runs, doubled slashes, percent-encoded dots, a backslash, a path without a leading slash and
// the link out of the folder must each get the plain 404 and never the secret's text.
TEST(SessionStatic, DotsAndSlashesNeverLeaveTheFolder)
{
    WwwFixture f;
    for (const std::string path :
         {"/../secret.txt", "/.../secret.txt", "/..../secret.txt", "/...../secret.txt",
          "/../../secret.txt", "/..//..//secret.txt", "//..//secret.txt", "/....//secret.txt",
          "/.../.../secret.txt", "/sub/../../secret.txt", "/sub/..../secret.txt",
          "/sub/....//....//secret.txt", "/link/secret.txt", "/%2e%2e/secret.txt", "..../secret.txt",
          "/..\\secret.txt", "/./../secret.txt", "/.//..//.//secret.txt"}) {
        SCOPED_TRACE(path);
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(get(path));
        const std::string reply = c.read_reply();
        EXPECT_EQ(std::string::npos, reply.find("TOP SECRET"));
        EXPECT_EQ(not_found, reply);
    }
}

// Passwords in a body, a cookie, passphrase and session headers, and credentials in a query or
// POST path must never reach the log, while the handler still sees them.
TEST(SessionLog, CredentialsAreMaskedInRequestText)
{
    ServerFixture f;
    const std::string body = "login=admin&password=SECRETPW&p=SECRETP&passphrase=SECRETPP";
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        c.send(post_head("/api/echo", std::to_string(body.size()),
                         "Cookie: session_id=SECRETCOOKIE\r\nX-zovagent-passphrase: SECRETPASS\r\n"
                         "X-quorserver-server-session_id: SECRETSID\r\n"));
        c.send(body);
        // The handler sees the real values.
        EXPECT_NE(std::string::npos, c.read_reply().find("password=SECRETPW"));
    }
    {
        // A query reaches the log in the request text, and a POST's in the path.
        TlsConnection c(f.port, f.certs.ca_pem);
        // The GET's query reaches the log in its request text and the POST's in its path; the
        // second request has a zero length so both are answered.
        c.send(get("/api/echo?p=SECRETQ") + post_head("/nothing?password=SECRETQQ", "0"));
        EXPECT_NE(std::string::npos, c.read_reply().find("p=SECRETQ"));
        EXPECT_EQ(not_found, c.read_reply());
    }
    // Waiting for the body line, then for idle, makes sure every request's lines are logged before
    // searching for "SECRET".
    ASSERT_TRUE(f.log_contains(runtime::msg::body_due));
    ASSERT_TRUE(f.wait_idle());
    const std::string log = f.drained_log_text();
    EXPECT_EQ(std::string::npos, log.find("SECRET"));
    EXPECT_NE(std::string::npos, log.find("password=*****"));
    EXPECT_NE(std::string::npos, log.find("Cookie: *****"));
}

// A stranger's bytes reach no log line raw, at any level: control
// characters come out escaped, so no line can be forged or a terminal driven.
TEST(SessionLog, ControlCharactersInRequestTextAreEscaped)
{
    // A body with a newline and fake timestamp, escape sequences and a bell, a header with an
    // escape and a path with control bytes must all be logged escaped as "\x1b" and the like.
    ServerFixture f;
    const std::string forged = "\n2030-01-01T00:00:00 [error] forged line\x1b[31m\x07";
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        const std::string body = "v=" + forged;
        c.send(post_head("/api/echo", std::to_string(body.size()), "X-Forged: a\x1b[2Jb\r\n"));
        c.send(body);
        c.read_reply();
    }
    {
        TlsConnection c(f.port, f.certs.ca_pem);
        // The literal is split so "\x1b" does not swallow the hex digit "f" that follows into a
        // single escape.
        c.send(get("/no\x1b" "file\x07"));
        c.read_reply();
    }
    ASSERT_TRUE(f.log_contains(runtime::msg::file_requested));
    ASSERT_TRUE(f.wait_idle());
    const std::string log = f.drained_log_text();
    EXPECT_EQ(std::string::npos, log.find('\x1b'));
    EXPECT_EQ(std::string::npos, log.find('\x07'));
    EXPECT_EQ(std::string::npos, log.find("\n2030-01-01T00:00:00 [error] forged"));
    EXPECT_NE(std::string::npos, log.find("X-Forged: a\\x1b[2Jb"));
    EXPECT_NE(std::string::npos, log.find("\\x1b[31m\\x07"));
}

TEST(SessionLog, MaskCredentialsTable)
{
    // Keys match whole and in any case: "p" is masked but "pid" and "up" are not; a cookie is
    // masked to the end of its line, a header with no space after its colon gains one, and an
    // empty value is still masked.
    const struct {
        std::string in, out;
    } cases[] = {
        {"GET /x?a=1&password=pw&b=2 HTTP/1.1\r\n", "GET /x?a=1&password=*****&b=2 HTTP/1.1\r\n"},
        {"cookie: a=b; c=d\r\nHost: h\r\n", "cookie: *****\r\nHost: h\r\n"},
        {"X-Zovagent-Passphrase:pp\n", "X-Zovagent-Passphrase: *****\n"},
        {"p=1&pid=2&up=3", "p=*****&pid=2&up=3"},
        {"passphrase=", "passphrase=*****"},
        {"no credentials here", "no credentials here"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, https::mask_credentials(c.in)) << c.in;
}

// Empty text gives 0, leading zeros are allowed, and the limit is inclusive; signs, spaces and
// non-digits throw, and 2147483648 throws even with the largest limit, so 2147483647 is the
// largest value taken.
TEST(SessionFramingUnit, ContentLengthValues)
{
    EXPECT_EQ(0u, https::request_content_length("", 100));
    EXPECT_EQ(7u, https::request_content_length("007", 100));
    EXPECT_EQ(100u, https::request_content_length("100", 100));
    EXPECT_EQ(2147483647u, https::request_content_length("2147483647", UINT64_MAX));
    for (const std::string bad : {"101", "-0", " 1", "1 ", "2147483648", "4294967296", "x"})
        EXPECT_THROW(https::request_content_length(bad, bad == "2147483648" ? UINT64_MAX : 100),
                     std::runtime_error)
            << bad;
}

// The extension passed includes its dot, the lookup is case-sensitive, and a name without a dot or
// with no stored key gives an empty type.
TEST(SessionStatic, MimeTypeMatchesStoredKeysExactly)
{
    boost::property_tree::ptree mime;
    mime.put("html", "text/html");
    mime.put("HTML", "text/upper");
    mime.put("js", "application/javascript");
    EXPECT_EQ("text/html", https::mime_type(mime, ".html"));
    EXPECT_EQ("text/upper", https::mime_type(mime, ".HTML"));
    EXPECT_EQ("", https::mime_type(mime, ".htm"));
    EXPECT_EQ("", https::mime_type(mime, "html"));
    EXPECT_EQ("", https::mime_type(mime, ""));
}
