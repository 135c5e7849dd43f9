#pragma once
// MessageFrame: the unit of zovnet's protocol. An unsigned 64-bit
// little-endian length L, then L bytes: one flat JSON object whose values are
// strings, written compactly (members in tree order, no blanks) and followed
// by one line feed, which L counts.
//
// Written strings escape '"', '\\' and '/' with a backslash, the usual
// control characters as \b \f \n \r \t and every other byte below 0x20 as
// \u00XX; every other byte, 0x7F and 0x80 and above included, goes as it is.
//
// Reading takes a flat object: string, number, true, false and null values
// (kept as their text), no nested objects or arrays. With Utf8::checked a
// string that is not valid UTF-8 fails to parse; with Utf8::passed_through
// its bytes are kept as they came, so that command output that is not UTF-8
// still reaches the client unchanged.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/ptree.hpp>

namespace net {

using Tree = boost::property_tree::ptree;

// A frame (or a length-prefixed unit of the same shape) longer than its limit.
class FrameTooLong : public std::runtime_error {
public:
    explicit FrameTooLong(uint64_t length);
};

// A frame body that is not the JSON this protocol speaks; text is the body.
class FrameParseError : public std::runtime_error {
public:
    explicit FrameParseError(std::string body_text);
    const std::string text;
};

class MessageFrame {
public:
    static constexpr std::size_t length_size = 8;
    // Longest request frame that a daemon reads (before the passphrase is
    // checked): a command line, a path and the passphrase fit many times over.
    static constexpr uint64_t max_request_length = 64ull << 10;
    // Longest frame that a client reads: a data frame of the largest output
    // chunk (64 MiB) with every byte escaped as \u00XX.
    static constexpr uint64_t max_reply_length = 6 * (64ull << 20) + 4096;

    enum class Utf8 { checked, passed_through };

    // Compact JSON text of a flat tree, and the line feed.
    static std::string body(const Tree& tree);
    // The length field and the body: the whole frame.
    static std::string encode(const Tree& tree);

    static void put_length(char* out, uint64_t length);
    static uint64_t get_length(const unsigned char* in);

    // Parses body into *out; false (with *out emptied) when it is not a flat
    // JSON object of this protocol.
    static bool parse(std::string_view body, Tree* out, Utf8 rule);
};

// Writes one frame with one blocking write. The stream's error is thrown.
template <class SyncWriteStream>
void write_frame(SyncWriteStream& stream, const Tree& tree)
{
    const std::string frame = MessageFrame::encode(tree);
    boost::asio::write(stream, boost::asio::buffer(frame));
}

// Reads one 8-byte length field.
template <class SyncReadStream>
uint64_t read_length(SyncReadStream& stream)
{
    unsigned char bytes[MessageFrame::length_size];
    boost::asio::read(stream, boost::asio::buffer(bytes));
    return MessageFrame::get_length(bytes);
}

// Reads exactly length bytes, after checking length against max_length and
// before allocating anything (FrameTooLong).
template <class SyncReadStream>
std::string read_exactly(SyncReadStream& stream, uint64_t length, uint64_t max_length)
{
    if (length > max_length)
        throw FrameTooLong(length);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (length > 0)
        boost::asio::read(stream, boost::asio::buffer(&bytes[0], bytes.size()));
    return bytes;
}

// The body of a frame whose length field was already read, parsed.
// FrameParseError when it does not parse.
template <class SyncReadStream>
Tree read_frame_body(SyncReadStream& stream, uint64_t length, uint64_t max_length,
                     MessageFrame::Utf8 rule)
{
    std::string body = read_exactly(stream, length, max_length);
    Tree tree;
    if (!MessageFrame::parse(body, &tree, rule))
        throw FrameParseError(std::move(body));
    return tree;
}

// Reads one whole frame.
template <class SyncReadStream>
Tree read_frame(SyncReadStream& stream, uint64_t max_length, MessageFrame::Utf8 rule)
{
    return read_frame_body(stream, read_length(stream), max_length, rule);
}

}  // namespace net
