/*
 * Checks the percent codecs against tables of input and expected bytes: url_encode keeps only
 * ASCII letters and digits and writes every other byte as '%' plus two upper-case hex digits,
 * url_decode turns each valid escape into its byte and copies broken escapes and '+' as they are,
 * and form_decode also reads '+' as a blank. A round trip over all 256 byte values ties the
 * encoder to both decoders.
 */
#include "https/codecs.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One table row: the text handed to the codec and the exact bytes it must return, NUL bytes
// included.
struct Case {
    std::string input;
    std::string expected;
};

// Each byte value from 0 to 255 once, so the round trip covers NUL and high bytes too.
std::string all_bytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

}  // namespace

TEST(Codecs, UrlEncode)
{
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"a b-c.d", "a%20b%2Dc%2Ed"},
        {"_~+%&=/?#", "%5F%7E%2B%25%26%3D%2F%3F%23"},
        {"\xC3\xA9", "%C3%A9"},  // one %XX per UTF-8 byte
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF\x80\x7F", "%FF%80%7F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https::url_encode(c.input), c.expected) << c.input;
}

TEST(Codecs, UrlEncodeOfEveryByteDecodesBack)
{
    const std::string bytes = all_bytes();
    const std::string encoded = https::url_encode(bytes);
    // 62 letters and digits kept, the other 194 bytes tripled.
    EXPECT_EQ(encoded.size(), 62u + 194u * 3u);
    for (char c : encoded)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << c;
    EXPECT_EQ(https::url_decode(encoded), bytes);
    // Same bytes as url_decode, since the encoder never leaves a '+' unescaped.
    EXPECT_EQ(https::form_decode(encoded), bytes);
}

TEST(Codecs, UrlDecode)
{
    const std::vector<Case> cases = {
        {"", ""},
        {"%41%zz%4", "A%zz%4"},
        {"a+b%2B", "a+b+"},             // '+' is copied
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},               // either case of hex digit
        {"%", "%"},
        {"%4", "%4"},
        {"x%", "x%"},
        {"ab%4", "ab%4"},               // '%' in one of the last two places
        {"%g1%1g", "%g1%1g"},
        {"%%41", "%A"},                 // a stray '%' then a valid escape
        {"%2541", "%41"},               // decodes once only
        {"%00", std::string(1, '\0')},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https::url_decode(c.input), c.expected) << c.input;
}

TEST(Codecs, FormDecode)
{
    const std::vector<Case> cases = {
        {"a+b%2B", "a b+"},
        {"+", " "},
        {"++a++", "  a  "},
        {"%20+%2b", "  +"},
        {"%41%zz%4", "A%zz%4"},
        {"%+1", "% 1"},
        {"a%", "a%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https::form_decode(c.input), c.expected) << c.input;
}
