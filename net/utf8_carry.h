#pragma once
// Cuts a byte stream into pieces that never end inside a UTF-8 sequence:
// an incomplete sequence at the end of a piece (at most 3 bytes) is held
// back and put in front of the next piece. Bytes that are not UTF-8 at all
// pass as they are; the hold-back only ever delays bytes, it never drops or
// reorders them.

#include <string>
#include <string_view>

namespace net {

class Utf8Carry {
public:
    // The held-back bytes and piece, without the incomplete tail of the
    // result, which is kept for the next call.
    std::string take(std::string_view piece);
    // Whatever is still held back (at the end of the stream).
    std::string flush();

    // Length of the incomplete sequence that ends text: 0 when text ends on
    // a whole sequence (or on bytes that cannot start one), else 1 to 3.
    static std::size_t incomplete_tail(std::string_view text);

private:
    std::string held_;
};

}  // namespace net
