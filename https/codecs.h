#pragma once
// Percent-encoding of form fields and headers, its decoders, and the value
// of one hexadecimal digit.

#include <string>

namespace https {

// Letters and digits are kept; every other byte becomes %XX (upper case).
std::string url_encode(const std::string& text);
// %XX with two hex digits becomes the byte; everything else, '+' included, is
// copied. Decoded in text's own buffer (never longer than text).
std::string url_decode(std::string text);
// As url_decode, but every '+' becomes a blank.
std::string form_decode(std::string text);
// The value of the hexadecimal digit c (either case); -1 when c is none.
int hex_value(char c);

}  // namespace https
