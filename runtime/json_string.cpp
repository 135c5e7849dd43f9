#include "runtime/json_string.h"

namespace runtime {

void append_utf8(std::string& out, uint32_t code_point)
{
    const uint32_t cp = code_point;
    // The byte count follows the ranges: one byte below 0x80, two below 0x800, three below
    // 0x10000, else four. For example, 0xE9 gives 0xC0|3 and 0x80|0x29, that is C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_json_escaped(std::string& out, std::string_view text, bool escape_slash)
{
    static const char hex_digits[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Taken as unsigned, so bytes of 0x80 and above compare above 0x20 and pass through
        // unchanged as UTF-8.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/':
            out += escape_slash ? "\\/" : "/";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
}

}  // namespace runtime
