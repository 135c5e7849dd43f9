#pragma once
// The two byte-level pieces of JSON string text that the readers and
// writers of this system share: the UTF-8 form of a code point (for \u
// escapes read back) and the escaping of a string's content.

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// Appends the UTF-8 bytes of code_point (at most 0x10FFFF).
void append_utf8(std::string& out, uint32_t code_point);

// Appends text as the inside of a JSON string: the quote and the backslash
// escaped, \b \f \n \r \t by name, every other byte below 0x20 as \u00XX
// (upper-case hex digits), with escape_slash "/" as "\/"; every other byte
// as it is (UTF-8 passes unchanged).
void append_json_escaped(std::string& out, std::string_view text, bool escape_slash);

}  // namespace runtime
