#include "https/http_message.h"

#include <sys/mman.h>

#include <cstring>
#include <ostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Outcomes compare whole, and print readably in failures (beside the type,
// where the comparisons find them).
namespace https {

bool operator==(const HttpMessage::Parsed& a, const HttpMessage::Parsed& b)
{
    return a.outcome == b.outcome && a.end == b.end;
}

std::ostream& operator<<(std::ostream& out, const HttpMessage::Parsed& p)
{
    static const char* const names[] = {"complete", "need_more", "malformed"};
    return out << names[static_cast<int>(p.outcome)] << " at " << p.end;
}

}  // namespace https

namespace {

using Map = std::map<std::string, std::string>;
using Outcome = https::HttpMessage::Outcome;

https::HttpMessage::Parsed complete_at(std::size_t end)
{
    return {Outcome::complete, static_cast<std::int32_t>(end)};
}

https::HttpMessage::Parsed malformed_at(std::size_t end)
{
    return {Outcome::malformed, static_cast<std::int32_t>(end)};
}

const https::HttpMessage::Parsed need_more{Outcome::need_more, -1};

// A literal with embedded NUL bytes, all of it.
template <std::size_t N>
std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// Everything parse may touch, for comparing whole messages.
void expect_same(const https::HttpMessage& a, const https::HttpMessage& b)
{
    EXPECT_EQ(a.body_start, b.body_start);
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.cookies, b.cookies);
    EXPECT_EQ(a.params, b.params);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.fault, b.fault);
}

// A message already holding values, to show that a failed parse leaves them.
https::HttpMessage filled()
{
    https::HttpMessage m;
    m.parse("POST /old HTTP/1.0\r\nOld: 1\r\nCookie: c=1\r\n\r\n", 0);
    m.parse_params("p=1");
    return m;
}

// Texts for one decoder and the map each should leave behind.
struct DecodeCase {
    std::string text;
    Map expected;
};

// Each case's text through decode on a fresh message, then the map it fills.
void expect_decoded(void (https::HttpMessage::*decode)(std::string), Map https::HttpMessage::*filled,
                    const std::vector<DecodeCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        https::HttpMessage m;
        (m.*decode)(c.text);
        EXPECT_EQ(m.*filled, c.expected);
    }
}

const std::string full_get =
    "GET /app/x.html?a=1&b=%41+B HTTP/1.1\r\n"
    "Host: h\r\n"
    "Cookie: session_id=17; theme = dark\r\n"
    "\r\n";

// A complete head fills every field: a request's from its request line
// (the query of a GET into params), a reply's three fields from its status
// line, with no params or cookies.
TEST(HttpMessage, CompleteHeadFillsEveryField)
{
    const std::string reply_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Encoding: gzip\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::string method;
        std::string path;
        std::string version;
        Map headers;
        Map params;
        Map cookies;
    };
    const std::vector<Case> cases = {
        {"GET request", full_get, "", "GET", "/app/x.html", "HTTP/1.1",
         {{"Host", "h"}, {"Cookie", "session_id=17; theme = dark"}}, {{"a", "1"}, {"b", "A B"}},
         {{"session_id", "17"}, {"theme", "dark"}}},
        {"reply", reply_head, "hello", "HTTP/1.1", "200", "OK", {{"Content-Encoding", "gzip"}, {"Content-Length", "5"}},
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.head + c.body;
        https::HttpMessage m;
        ASSERT_EQ(m.parse(text, 0), complete_at(c.head.size()));
        EXPECT_EQ(text.substr(m.body_start), c.body);
        https::HttpMessage expected;
        expected.body_start = c.head.size();
        expected.method = c.method;
        expected.path = c.path;
        expected.version = c.version;
        expected.headers = c.headers;
        expected.params = c.params;
        expected.cookies = c.cookies;
        expect_same(m, expected);
    }
    // The look-ups find what a head filled.
    https::HttpMessage m;
    ASSERT_EQ(m.parse(full_get, 0), complete_at(full_get.size()));
    EXPECT_EQ(m.header("Host"), "h");
    EXPECT_EQ(m.cookie("theme"), "dark");
    EXPECT_EQ(m.param("b"), "A B");
}

TEST(HttpMessage, QueryOnlyForGet)
{
    struct Case {
        std::string line;
        std::string path;
        Map params;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1", "/", {{"", ""}}},
        {"GET /x? HTTP/1.1", "/x", {{"", ""}}},
        {"GET /x?a=1?b=2 HTTP/1.1", "/x", {{"a", "1?b"}}},
        {"GET ?a=1 HTTP/1.1", "", {{"a", "1"}}},
        {"POST /x?a=1 HTTP/1.1", "/x?a=1", {}},
        {"get /x?a=1 HTTP/1.1", "/x?a=1", {}},
        {"HEAD /x?a=1 HTTP/1.1", "/x?a=1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        https::HttpMessage m;
        const std::string text = c.line + "\r\n\r\n";
        ASSERT_EQ(m.parse(text, 0), complete_at(text.size()));
        EXPECT_EQ(m.path, c.path);
        EXPECT_EQ(m.params, c.params);
    }
}

TEST(HttpMessage, RequestLineTokens)
{
    struct Case {
        std::string line;
        std::string method, path, version;
    };
    const std::vector<Case> cases = {
        {"GET  /a \t HTTP/1.1\r", "GET", "/a", "HTTP/1.1"},
        {"GET /a HTTP/1.1 extra tokens\r", "GET", "/a", "HTTP/1.1"},
        {"PUT /a HTTP/1.1", "PUT", "/a", "HTTP/1.1"},  // no carriage return before the line feed
        // Leading white space gives an empty first token: the tokens shift.
        {" GET /a HTTP/1.1\r", "", "GET", "/a"},
        // The carriage return gives an empty last token, which counts as the third.
        {"GET /a\r", "GET", "/a", ""},
        // A reply's status line fills the same fields.
        {"HTTP/1.1 404 Not Found\r", "HTTP/1.1", "404", "Not"},
        // The first line's colons never make it a header.
        {"POST http://h:8/a HTTP/1.1\r", "POST", "http://h:8/a", "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        https::HttpMessage m;
        const std::string text = c.line + "\nX: y\r\n\r\n";
        ASSERT_EQ(m.parse(text, 0), complete_at(text.size()));
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.path, c.path);
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.headers, (Map{{"X", "y"}}));
    }
}

TEST(HttpMessage, FirstLineWithTooFewTokensStoresNothingButBodyStart)
{
    for (const std::string line : {"GET /a\n", "GET\r\n", "\r\n", "/a\n", " \t \r\n"}) {
        SCOPED_TRACE(line);
        https::HttpMessage m = filled();
        https::HttpMessage before = m;
        const std::string text = line + "New: 1\r\nCookie: n=1\r\n\r\nbody";
        EXPECT_EQ(m.parse(text, 0), malformed_at(text.size() - 4));
        before.body_start = text.size() - 4;
        before.fault = "request line of fewer than three tokens";
        expect_same(m, before);
    }
}

TEST(HttpMessage, HeaderLines)
{
    const std::string text =
        "POST /p HTTP/1.1\r\n"
        "Content-Length: 10\r\n"
        "Content-Length: 10\r\n"
        "Empty:\r\n"
        "Spaces:  \t \r\n"
        "Location: http://h:8/x\r\n"
        "Padded-Name:\t padded value \t\r\n"
        "no colon here\r\n"
        "\n"
        "cookie: lower=1\r\n"
        "host: lower\r\n"
        "Host: upper\r\n"
        ":nameless\r\n"
        "\r\n";
    https::HttpMessage m;
    ASSERT_EQ(m.parse(text, 0), complete_at(text.size()));
    // Names match without regard to case: "Host: upper" repeats "host" and is
    // dropped, the lower-case "cookie" line adds its cookies.
    const Map expected = {
        {"Content-Length", "10"},   {"Empty", ""},          {"Spaces", ""},
        {"Location", "http://h:8/x"}, {"Padded-Name", "padded value"},
        {"cookie", "lower=1"},       {"host", "lower"},
        {"", "nameless"},
    };
    EXPECT_EQ(m.headers, expected);
    EXPECT_EQ(m.cookies, (Map{{"lower", "1"}}));
    EXPECT_EQ(m.header("HOST"), "lower");
    EXPECT_EQ(m.header("Host"), "lower");
    EXPECT_EQ(m.header("content-LENGTH"), "10");
    EXPECT_EQ(m.header("Absent"), "");
    EXPECT_EQ(m.fault, "");
    // Byte order of keys: upper case sorts before lower case.
    std::vector<std::string> order;
    for (const auto& kv : m.headers)
        order.push_back(kv.first);
    EXPECT_EQ(order, (std::vector<std::string>{"", "Content-Length", "Empty", "Location",
                                               "Padded-Name", "Spaces", "cookie", "host"}));
}

TEST(HttpMessage, HeadsToRefuse)
{
    struct Case {
        const char* name;
        std::string headers;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"one length", "Content-Length: 5\r\n", ""},
        {"same length twice in two cases", "Content-Length: 5\r\ncontent-length: 5\r\n", ""},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n",
         "conflicting Content-Length values"},
        {"two lengths, second in lower case", "Content-Length: 5\r\ncontent-length: 50\r\n",
         "conflicting Content-Length values"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "Transfer-Encoding is not accepted"},
        {"any coding, any case", "transfer-ENCODING: identity\r\nContent-Length: 5\r\n",
         "Transfer-Encoding is not accepted"},
        // A name that one reader trims and another takes whole.
        {"blank before the colon", "Content-Length : 5\r\n", "white space before a header's colon"},
        {"tab before the colon", "Host: h\r\nContent-Length\t: 5\r\n",
         "white space before a header's colon"},
        {"blank name before the colon", " : 5\r\n", "folded header line"},
        // A line that continues the one before it (an obsolete folding).
        {"folded with a blank", "X-A: 1\r\n continued\r\n", "folded header line"},
        {"folded with a tab", "X-A: 1\r\n\tContent-Length: 5\r\n", "folded header line"},
        {"first fault is named", "Content-Length : 5\r\n folded\r\nTransfer-Encoding: chunked\r\n",
         "white space before a header's colon"},
        {"blank after the colon is fine", "Content-Length:   5\r\n", ""},
        {"empty length is none", "Content-Length:\r\n", ""},
        {"blank inside a name", "X Forwarded: 1\r\n", "a blank or control character in a header name"},
        {"control character in a name", "X-\x01A: 1\r\n", "a blank or control character in a header name"},
        {"NUL in a name", std::string("N\0me: v\r\n", 9), "a blank or control character in a header name"},
        {"NUL in a value", std::string("X-A: a\0b\r\n", 10), "NUL byte in a header value"},
        // "Content-Length" is a plain count: one rule for every reader.
        {"length list", "Content-Length: 5, 5\r\n", "invalid Content-Length"},
        {"signed length", "Content-Length: +5\r\n", "invalid Content-Length"},
        {"negative length", "Content-Length: -1\r\n", "invalid Content-Length"},
        {"23 digits", "Content-Length: 12345678901234567890123\r\n", "invalid Content-Length"},
        {"a valid length then an invalid one", "Content-Length: 5\r\nContent-Length: 5x\r\n",
         "invalid Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https::HttpMessage m;
        const std::string text = "POST /p HTTP/1.1\r\n" + c.headers + "\r\n";
        ASSERT_EQ(m.parse(text, 0),
                  c.fault.empty() ? complete_at(text.size()) : malformed_at(text.size()));
        EXPECT_EQ(m.fault, c.fault);
        m.reset();
        EXPECT_EQ(m.fault, "");
    }
}

// A head that ends in a blank line made with a bare LF, and has no CR LF
// blank line, is malformed as soon as that line is in: no reader of CR LF
// would ever see it end. A CR LF blank line still ends a head whose lines
// end in bare LFs.
TEST(HttpMessage, BareLineFeedHeadsAreRefused)
{
    struct Case {
        std::string text;
        https::HttpMessage::Parsed parsed;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\n\n", malformed_at(16)},
        {"GET / HTTP/1.1\nHost: h\n\n", malformed_at(24)},
        {"GET / HTTP/1.1\r\nHost: h\n\r\n", malformed_at(26)},
        {"GET / HTTP/1.1\r\nHost: h\r\n\n", malformed_at(26)},
        {"\n\r\n", malformed_at(3)},
        {"GET / HTTP/1.1\nHo", need_more},
        {"GET / HTTP/1.1\r\nHost: h\r", need_more},
        {"GET /a HTTP/1.1\nX: 1\n\nY: 2\r\n\r\n", complete_at(30)},
        // After the blank line is the body's, not the head's.
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n\n\n", complete_at(38)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        https::HttpMessage m;
        EXPECT_EQ(m.parse(c.text, 0), c.parsed);
        EXPECT_EQ(https::HttpMessage::head_ended(c.text, 0), c.parsed.outcome != Outcome::need_more);
        if (c.parsed.outcome == Outcome::malformed) {
            EXPECT_EQ(m.fault, "a head that ends in a bare LF");
        }
    }
}

// The refused lines never land as headers that a handler could read.
TEST(HttpMessage, RefusedHeaderLinesAreNotStored)
{
    const std::string text = "POST /p HTTP/1.1\r\nContent-Length : 5\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n";
    https::HttpMessage m;
    ASSERT_EQ(m.parse(text, 0), malformed_at(text.size()));
    EXPECT_EQ(m.headers, (Map{{"X-A", "1"}}));
}

TEST(HttpMessage, EveryCookieHeaderContributesAndFirstValueWins)
{
    const std::string text =
        "GET / HTTP/1.1\r\n"
        "Cookie: a=1; b=%3D%3b\r\n"
        "Cookie: a=2; c=3\r\n"
        "\r\n";
    https::HttpMessage m;
    ASSERT_EQ(m.parse(text, 0), complete_at(text.size()));
    EXPECT_EQ(m.header("Cookie"), "a=1; b=%3D%3b");
    EXPECT_EQ(m.cookies, (Map{{"a", "1"}, {"b", "=;"}, {"c", "3"}}));
}

TEST(HttpMessage, CookieDecoding)
{
    expect_decoded(&https::HttpMessage::parse_cookies, &https::HttpMessage::cookies, {
        {"k=%3D", {{"k", "="}}},
        {"k=a+b%2B", {{"k", "a+b+"}}},  // no form decoding in cookies
        {"k=%3B%26x", {{"k", ";&x"}}},  // encoded separators are data
        {"a=b=c", {{"a", "b"}}},
        {"flag", {{"flag", ""}}},
        {" a = 1 ;b=2\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1;;b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}},
        {"a=1; a=2", {{"a", "1"}}},
        {"%41=1", {{"%41", "1"}}},      // names are not decoded
        {"k=%20v%20", {{"k", "v"}}},    // trimmed after decoding
        {"k=%zz%4", {{"k", "%zz%4"}}},  // broken escapes stay as they are
    });
}

TEST(HttpMessage, ParamDecoding)
{
    expect_decoded(&https::HttpMessage::parse_params, &https::HttpMessage::params, {
        {"k=a+b%2B", {{"k", "a b+"}}},
        {"k=%26%3D%3B", {{"k", "&=;"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"a=b=c&d", {{"a", "b"}, {"d", ""}}},
        {"", {{"", ""}}},
        {"a=1&&b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1;b"}}},    // ';' separates cookies, not parameters
        {"a+b=1", {{"a+b", "1"}}},      // names are not decoded
        {" k = + v + ", {{"k", "v"}}},  // '+' becomes a blank before trimming
        {"k=line%0Aend", {{"k", "line\nend"}}},
        // The largest value is decoded in the body's own buffer; the first
        // of a name still wins, before or after it.
        {"a=1&a=longer+value", {{"a", "1"}}},
        {"a=longer+value&a=1", {{"a", "longer value"}}},
        {"b=x&a=%41longer+value%20&b=y", {{"a", "Alonger value"}, {"b", "x"}}},
        {"longer+name&a=1", {{"a", "1"}, {"longer+name", ""}}},
    });
}

TEST(HttpMessage, FormBodyJoinsQueryParameters)
{
    https::HttpMessage m;
    const std::string text = "GET /x?a=1 HTTP/1.1\r\n\r\n";
    ASSERT_EQ(m.parse(text, 0), complete_at(text.size()));
    m.parse_params("a=2&b=3");
    EXPECT_EQ(m.params, (Map{{"a", "1"}, {"b", "3"}}));
}

// The head may arrive in any number of pieces: every prefix without the whole
// blank line is incomplete and leaves the message alone; the complete text
// gives the same result however it was assembled.
TEST(HttpMessage, HeadSplitAtEveryPoint)
{
    const std::string body = "a=1";
    const std::string text = full_get + body;
    https::HttpMessage whole;
    const auto end = whole.parse(text, 0);
    ASSERT_EQ(end, complete_at(full_get.size()));

    for (std::size_t n = 0; n < full_get.size(); ++n) {
        SCOPED_TRACE(n);
        https::HttpMessage m = filled();
        const https::HttpMessage before = m;
        ASSERT_EQ(m.parse(text.substr(0, n), 0), need_more);
        expect_same(m, before);
    }
    for (std::size_t n = full_get.size(); n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        https::HttpMessage m;
        ASSERT_EQ(m.parse(text.substr(0, n), 0), end);
        expect_same(m, whole);
    }
}

TEST(HttpMessage, SecondHeadSplitAtEveryPoint)
{
    const std::string first = "GET /one HTTP/1.1\r\nA: 1\r\n\r\n";
    const std::string second = "GET /two?q=2 HTTP/1.1\r\nB: 2\r\nCookie: c=2\r\n\r\n";
    const std::string text = first + second;
    https::HttpMessage whole;
    ASSERT_EQ(whole.parse(text, first.size()), complete_at(text.size()));
    EXPECT_EQ(whole.path, "/two");
    EXPECT_EQ(whole.headers, (Map{{"B", "2"}, {"Cookie", "c=2"}}));

    for (std::size_t n = 0; n < text.size(); ++n) {
        SCOPED_TRACE(n);
        https::HttpMessage m;
        ASSERT_EQ(m.parse(text.substr(0, n), first.size()), need_more);
        expect_same(m, https::HttpMessage());
    }
}

TEST(HttpMessage, TwoMessagesInOneText)
{
    const std::string first = "GET /one?x=1 HTTP/1.1\r\nA: 1\r\nCookie: c=1\r\n\r\n";
    const std::string second = "GET /two?x=2 HTTP/1.1\r\nA: 2\r\nB: 2\r\nCookie: c=2; d=2\r\n\r\n";
    const std::string text = first + second;

    https::HttpMessage m;
    const int w = m.parse(text, 0).end;
    ASSERT_EQ(m.parse(text, 0), complete_at(first.size()));
    EXPECT_EQ(m.path, "/one");

    // With a reset between, the second message stands alone.
    m.reset();
    const auto w2 = m.parse(text, static_cast<std::uint64_t>(w));
    ASSERT_EQ(w2, complete_at(text.size()));
    EXPECT_EQ(m.body_start, text.size());
    EXPECT_EQ(m.path, "/two");
    EXPECT_EQ(m.headers, (Map{{"A", "2"}, {"B", "2"}, {"Cookie", "c=2; d=2"}}));
    EXPECT_EQ(m.cookies, (Map{{"c", "2"}, {"d", "2"}}));
    EXPECT_EQ(m.params, (Map{{"x", "2"}}));

    // Without one, values of the first head survive wherever names repeat.
    https::HttpMessage kept;
    kept.parse(text, 0);
    ASSERT_EQ(kept.parse(text, static_cast<std::uint64_t>(w)), w2);
    EXPECT_EQ(kept.path, "/two");
    EXPECT_EQ(kept.headers, (Map{{"A", "1"}, {"B", "2"}, {"Cookie", "c=1"}}));
    EXPECT_EQ(kept.cookies, (Map{{"c", "1"}, {"d", "2"}}));
    EXPECT_EQ(kept.params, (Map{{"x", "1"}}));
}

TEST(HttpMessage, ResetEmptiesEverything)
{
    https::HttpMessage m = filled();
    m.reset();
    expect_same(m, https::HttpMessage());
    EXPECT_EQ(m.parse(full_get, 0), complete_at(full_get.size()));
}

TEST(HttpMessage, BadInputNeverThrows)
{
    const std::string nul_head = bytes("GET /a\0b HTTP/1.1\r\nN\0me: v\0l\r\n\r\n");
    const std::string binary = "\xff\xfe\x80 \x01\x02 \x7f\r\n\xc3\xa9: \xff\r\n\r\n";
    const std::string long_value(1 << 20, 'v');
    const std::string long_head = "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\nL: " + long_value + "\r\n\r\n";
    // The outcome, and for a head that was found its end: the end of the text.
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t offset;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"empty", "", 0, Outcome::need_more},
        {"offset at end", full_get, full_get.size(), Outcome::need_more},
        {"offset past end", full_get, full_get.size() + 1, Outcome::need_more},
        {"offset huge", full_get, std::numeric_limits<std::uint64_t>::max(), Outcome::need_more},
        {"offset inside the blank line", full_get, full_get.size() - 3, Outcome::need_more},
        {"bare line feeds only", "GET / HTTP/1.1\n\n", 0, Outcome::malformed},
        {"blank line alone", "\r\n\r\n", 0, Outcome::malformed},
        {"white space line", " \t\v\f\r\n\r\n", 0, Outcome::malformed},
        {"NUL bytes in header lines", nul_head, 0, Outcome::malformed},
        {"binary bytes", binary, 0, Outcome::complete},
        {"very long lines", long_head, 0, Outcome::complete},
        {"colons only", "GET / HTTP/1.1\r\n:\r\n::\r\n\r\n", 0, Outcome::complete},
        {"blank before a colon only", "GET / HTTP/1.1\r\n :\r\n\r\n", 0, Outcome::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https::HttpMessage m;
        https::HttpMessage::Parsed result{};
        EXPECT_NO_THROW(result = m.parse(c.text, c.offset));
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == Outcome::need_more) {
            EXPECT_EQ(result.end, -1);
        } else {
            EXPECT_EQ(result.end, static_cast<int>(c.text.size()));
            EXPECT_EQ(m.body_start, c.text.size());
        }
        EXPECT_EQ(m.fault.empty(), c.outcome != Outcome::malformed);
    }
}

TEST(HttpMessage, BadInputKeepsEveryByte)
{
    // NUL bytes in the request line are kept (those in header lines make
    // the head malformed).
    const std::string nul_head = bytes("GET /a\0b?k=\0 HTTP/1.1\r\nName: v\r\n\r\n");
    https::HttpMessage m;
    ASSERT_EQ(m.parse(nul_head, 0), complete_at(nul_head.size()));
    EXPECT_EQ(m.path, std::string("/a\0b", 4));
    EXPECT_EQ(m.param("k"), std::string("\0", 1));
    EXPECT_EQ(m.header("Name"), "v");

    const std::string binary = "\xff\xfe\x80 \x01\x02 \x7f\r\n\xc3\xa9: \xff\r\n\r\n";
    m.reset();
    ASSERT_EQ(m.parse(binary, 0), complete_at(binary.size()));
    EXPECT_EQ(m.method, "\xff\xfe\x80");
    EXPECT_EQ(m.path, "\x01\x02");
    EXPECT_EQ(m.version, "\x7f");
    EXPECT_EQ(m.header("\xc3\xa9"), "\xff");
}

// A head ending beyond the largest signed 32-bit position cannot be reported,
// so it must not come back as a wrapped (negative or wrong) position. The text
// is a sparse anonymous mapping: only the page holding the head is touched.
TEST(HttpMessage, HeadEndingPastTheSigned32BitRange)
{
    constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
    constexpr std::size_t size = limit + 4096;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve 2 GiB of address space";
    char* bytes = static_cast<char*>(map);
    const std::string_view head = "GET / HTTP/1.1\r\n\r\n";

    // Ends exactly at the largest position: still reported.
    std::memcpy(bytes + limit - head.size(), head.data(), head.size());
    https::HttpMessage fits;
    EXPECT_EQ(fits.parse(std::string_view(bytes, size), limit - head.size()), complete_at(limit));
    EXPECT_EQ(fits.body_start, limit);

    // One byte further: incomplete, nothing changed.
    std::memcpy(bytes + limit + 1 - head.size(), head.data(), head.size());
    https::HttpMessage beyond = filled();
    const https::HttpMessage before = beyond;
    EXPECT_EQ(beyond.parse(std::string_view(bytes, size), limit + 1 - head.size()), need_more);
    expect_same(beyond, before);
    munmap(map, size);
}

}  // namespace
