// The frame reader of zovnet fed arbitrary bytes: length fields of any size,
// bodies of any text. It must never crash or allocate past its limit; what
// it accepts must write back into a frame that reads the same; checked
// reading never lets bytes through that are not UTF-8; and the UTF-8
// hold-back of command output never loses, adds or reorders a byte and
// never cuts valid text inside a sequence.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>

#include "net/message_frame.h"
#include "net/utf8_carry.h"

namespace {

constexpr uint64_t max_length = 1 << 16;

// Hands out the input in small pieces; reads past its end fail as a closed
// connection does.
class Feed {
public:
    Feed(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec)
    {
        auto buffer = *boost::asio::buffer_sequence_begin(buffers);
        const std::size_t n = std::min({buffer.size(), size_ - pos_, std::size_t{7}});
        if (n == 0 && buffer.size() > 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::memcpy(buffer.data(), data_ + pos_, n);
        pos_ += n;
        ec.clear();
        return n;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void check_round_trip(const net::Tree& tree, net::MessageFrame::Utf8 rule)
{
    net::Tree again;
    const std::string body = net::MessageFrame::body(tree);
    if (!net::MessageFrame::parse(body, &again, rule) || again != tree)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using net::MessageFrame;
    for (const auto rule : {MessageFrame::Utf8::checked, MessageFrame::Utf8::passed_through}) {
        Feed feed(data, size);
        for (int frames = 0; frames < 4; ++frames) {
            try {
                const net::Tree tree = net::read_frame(feed, max_length, rule);
                check_round_trip(tree, rule);
            } catch (const net::FrameParseError& e) {
                if (e.text.size() > max_length)
                    __builtin_trap();
            } catch (const net::FrameTooLong&) {
                break;
            } catch (const boost::system::system_error&) {
                break;
            }
        }
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    net::Tree checked;
    if (MessageFrame::parse(text, &checked, MessageFrame::Utf8::checked)) {
        net::Tree lenient;
        if (!MessageFrame::parse(text, &lenient, MessageFrame::Utf8::passed_through) || lenient != checked)
            __builtin_trap();
    }

    // Valid UTF-8 text must come out in pieces that are valid on their own.
    auto valid_utf8 = [](const std::string& piece) {
        net::Tree ignored;
        std::string body = "{\"a\":\"";
        for (char c : piece)
            body += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '.' : c;
        return MessageFrame::parse(body + "\"}", &ignored, MessageFrame::Utf8::checked);
    };
    const bool text_valid = valid_utf8(text);
    net::Utf8Carry carry;
    std::string joined;
    std::size_t pos = 0;
    for (std::size_t step = 1; pos < size; step = step % 5 + 1) {
        const std::size_t n = std::min(step, size - pos);
        const std::string piece = carry.take(std::string_view(text).substr(pos, n));
        if (text_valid && !valid_utf8(piece))
            __builtin_trap();
        joined += piece;
        pos += n;
    }
    joined += carry.flush();
    if (joined != text)
        __builtin_trap();
    return 0;
}
