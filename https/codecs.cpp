/*
 * Percent-encodes bytes for form fields and headers and decodes them back; both decoders share one
 * in-place routine that differs only in whether '+' becomes a blank.
 */
#include "https/codecs.h"

#include <utility>

namespace https {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

namespace {

// Decodes text where it lies: each byte written at or before the one read.
std::string percent_decode(std::string text, bool plus_is_blank)
{
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' without two hex digits after it, as in "%zz" or a trailing "%4", is copied as it
        // stands and decoding goes on with the next byte.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The decoded byte is written directly, so %2B yields a '+' that form_decode
                // keeps: "a%2B+b" becomes "a+ b".
                text[out++] = static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        text[out++] = (plus_is_blank && c == '+') ? ' ' : c;
    }
    text.resize(out);
    return text;
}

}  // namespace

std::string url_encode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Bytes are taken unsigned so that c >> 4 gives the high digit for bytes above 0x7F too; a
    // blank becomes "%20".
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string text)
{
    return percent_decode(std::move(text), false);
}

std::string form_decode(std::string text)
{
    return percent_decode(std::move(text), true);
}

}  // namespace https
