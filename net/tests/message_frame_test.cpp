// Frames byte for byte, the escaping of written strings, what the reader
// takes and refuses, the length limit before any allocation, and the UTF-8
// hold-back of command output.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/message_frame.h"
#include "net/utf8_carry.h"

namespace {

using net::MessageFrame;
using net::Tree;
using Utf8 = MessageFrame::Utf8;

Tree flat(const std::vector<std::pair<std::string, std::string>>& members)
{
    Tree tree;
    for (const auto& [key, value] : members)
        tree.push_back({key, Tree(value)});
    return tree;
}

// A stream over fixed bytes for the frame reader; reads past the end fail
// as a closed connection does.
class BytesStream {
public:
    explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec)
    {
        auto buffer = *boost::asio::buffer_sequence_begin(buffers);
        const std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
        if (n == 0 && buffer.size() > 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        ec.clear();
        return n;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

bool valid_utf8(const std::string& text)
{
    Tree ignored;
    return MessageFrame::parse("{\"a\":\"" + text + "\"}", &ignored, Utf8::checked);
}

TEST(MessageFrame, AcceptanceFrameByteForByte)
{
    const std::string frame = MessageFrame::encode(flat({{"success", "true"}, {"respond", "OK"}}));
    EXPECT_EQ(frame, std::string("\x22\0\0\0\0\0\0\0", 8) + "{\"success\":\"true\",\"respond\":\"OK\"}\n");
}

TEST(MessageFrame, LengthIsLittleEndianOverAllEightBytes)
{
    char bytes[8];
    MessageFrame::put_length(bytes, 0x0102030405060708ull);
    EXPECT_EQ(std::string(bytes, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(MessageFrame::get_length(reinterpret_cast<const unsigned char*>(bytes)), 0x0102030405060708ull);
    const unsigned char top[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(MessageFrame::get_length(top), 1ull << 63);
}

TEST(MessageFrame, WrittenStringsEscapeAsTheProtocolSays)
{
    struct Row {
        std::string value;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"a/b", "a\\/b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001F"},
        {"\x7f\x80\xff", "\x7f\x80\xff"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"", ""},
    };
    for (const auto& row : rows) {
        const std::string body = MessageFrame::body(flat({{"data", row.value}}));
        EXPECT_EQ(body, "{\"data\":\"" + row.written + "\"}\n") << row.written;
        Tree back;
        ASSERT_TRUE(MessageFrame::parse(body, &back, Utf8::passed_through)) << row.written;
        EXPECT_EQ(back.get<std::string>("data"), row.value) << row.written;
    }
}

TEST(MessageFrame, MembersKeepTheirOrderAndRoundTrip)
{
    const Tree tree = flat({{"type", "file"}, {"passphrase", "p"}, {"file", "/x/y"}, {"compress", "1"}, {"size", "0"}});
    const std::string body = MessageFrame::body(tree);
    EXPECT_EQ(body, "{\"type\":\"file\",\"passphrase\":\"p\",\"file\":\"\\/x\\/y\",\"compress\":\"1\",\"size\":\"0\"}\n");
    Tree back;
    ASSERT_TRUE(MessageFrame::parse(body, &back, Utf8::checked));
    EXPECT_EQ(back, tree);
}

TEST(MessageFrame, ReaderTakesFlatObjectsOnly)
{
    struct Row {
        std::string body;
        bool checked;         // parses with Utf8::checked
        bool passed_through;  // parses with Utf8::passed_through
        std::string key, value;
    };
    const std::vector<Row> rows = {
        {" { \"a\" : \"b\" } \n", true, true, "a", "b"},
        {"{}", true, true, "", ""},
        {"{\"n\":-12.5e3}", true, true, "n", "-12.5e3"},
        {"{\"t\":true,\"f\":false,\"z\":null}", true, true, "z", "null"},
        {"{\"u\":\"\\u00e9\\ud834\\udd1e\"}", true, true, "u", "\xc3\xa9\xf0\x9d\x84\x9e"},
        {"\xEF\xBB\xBF{\"a\":\"b\"}", true, true, "a", "b"},
        {"{\"a\":\"\xff\xfe\"}", false, true, "a", "\xff\xfe"},
        {"{\"a\":\"\xe2\x82\"}", false, true, "a", "\xe2\x82"},
        {"{\"a\":\"\xc0\xaf\"}", false, true, "a", "\xc0\xaf"},
        {"{\"a\":\"\xed\xa0\x80\"}", false, true, "a", "\xed\xa0\x80"},
        {"{\"a\":{\"b\":\"c\"}}", false, false, "", ""},
        {"{\"a\":[\"b\"]}", false, false, "", ""},
        {"[\"a\"]", false, false, "", ""},
        {"{\"a\":\"b\"} x", false, false, "", ""},
        {"{\"a\":\"b\",}", false, false, "", ""},
        {"{\"a\":\"b\"", false, false, "", ""},
        {"{\"a\":\"b\nc\"}", false, false, "", ""},
        {"{\"a\":\"\\x\"}", false, false, "", ""},
        {"{\"a\":\"\\udc00\"}", false, false, "", ""},
        {"{\"a\":\"\\ud800x\"}", false, false, "", ""},
        {"{\"a\":01}", false, false, "", ""},
        {"{\"a\":tru}", false, false, "", ""},
        {"{a:\"b\"}", false, false, "", ""},
        {"", false, false, "", ""},
    };
    for (const auto& row : rows) {
        for (const Utf8 rule : {Utf8::checked, Utf8::passed_through}) {
            const bool expected = rule == Utf8::checked ? row.checked : row.passed_through;
            Tree tree;
            tree.put("stale", "x");
            EXPECT_EQ(MessageFrame::parse(row.body, &tree, rule), expected) << row.body;
            if (!expected) {
                EXPECT_TRUE(tree.empty()) << row.body;
            } else if (!row.key.empty()) {
                EXPECT_EQ(tree.get<std::string>(row.key), row.value) << row.body;
            }
        }
    }
}

TEST(MessageFrame, ReadFrameChecksTheLengthBeforeReadingOn)
{
    char huge[8];
    MessageFrame::put_length(huge, 1ull << 40);
    BytesStream too_long(std::string(huge, 8) + "{}");
    EXPECT_THROW(net::read_frame(too_long, MessageFrame::max_request_length, Utf8::checked),
                 net::FrameTooLong);

    BytesStream good(MessageFrame::encode(flat({{"a", "b"}})) + MessageFrame::encode(flat({{"c", "d"}})));
    EXPECT_EQ(net::read_frame(good, 100, Utf8::checked).get<std::string>("a"), "b");
    EXPECT_EQ(net::read_frame(good, 100, Utf8::checked).get<std::string>("c"), "d");
    EXPECT_THROW(net::read_frame(good, 100, Utf8::checked), boost::system::system_error);

    char short_length[8];
    MessageFrame::put_length(short_length, 10);
    BytesStream cut(std::string(short_length, 8) + "{\"a\":");
    EXPECT_THROW(net::read_frame(cut, 100, Utf8::checked), boost::system::system_error);

    BytesStream bad(std::string(short_length, 8) + "not json!!");
    try {
        net::read_frame(bad, 100, Utf8::checked);
        ADD_FAILURE() << "a body that is not JSON must not parse";
    } catch (const net::FrameParseError& e) {
        EXPECT_EQ(e.text, "not json!!");
    }
}

TEST(Utf8Carry, PiecesNeverEndInsideASequenceAndLoseNothing)
{
    // Sequences of every length, cut at every possible place.
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";
    std::mt19937 gen(7);
    for (int round = 0; round < 50; ++round) {
        net::Utf8Carry carry;
        std::string joined;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t n = std::min<std::size_t>(1 + gen() % 9, text.size() - pos);
            const std::string piece = carry.take(std::string_view(text).substr(pos, n));
            pos += n;
            ASSERT_TRUE(valid_utf8(piece));
            joined += piece;
        }
        joined += carry.flush();
        ASSERT_EQ(joined, text);
    }
}

TEST(Utf8Carry, HoldsBackOnlyAnIncompleteTail)
{
    struct Row {
        std::string text;
        std::size_t tail;
    };
    const std::vector<Row> rows = {
        {"abc", 0},
        {"ab\xc3", 1},
        {"ab\xc3\xa9", 0},
        {"\xe2\x82", 2},
        {"\xf0\x9d\x84", 3},
        {"\xf0\x9d\x84\x9e", 0},
        {"\x80\x80\x80\x80", 0},
        {"x\xff", 0},
        {"x\xc0", 0},
        {"", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(net::Utf8Carry::incomplete_tail(row.text), row.tail) << row.text;

    // Bytes that are not UTF-8 still arrive, in order, at the flush.
    net::Utf8Carry carry;
    EXPECT_EQ(carry.take("\xff\xf0"), "\xff");
    EXPECT_EQ(carry.take("\x9d"), "");
    EXPECT_EQ(carry.flush(), "\xf0\x9d");
}

TEST(ClientExitStatus, RemoteCodesBecomeStatusesThatKeepFailure)
{
    const std::vector<std::pair<std::string, int>> rows = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"137", 137}, {"255", 255}, {"256", 1}, {"512", 1},
        {"300", 44}, {"-1", 255}, {"-256", 1}, {"2147483647", 255}, {"x", 1}, {"", 1},
        {"99999999999", 1}, {"3 ", 1},
    };
    for (const auto& [code, status] : rows)
        EXPECT_EQ(net::Client::exit_status(code), status) << code;
}

}  // namespace
