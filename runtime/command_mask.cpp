/*
 * Copies the command line in a single pass. Backslash escapes and double- and single-quoted spans
 * are copied unchanged, so a -p inside quoting is never matched. At an unquoted ` -p "` the value
 * up to its closing quote is replaced by the mask.
 */
#include "runtime/command_mask.h"

namespace runtime {

namespace {

// The leading space and the opening quote are part of the match, so a -p at the very start of the
// line, or one with an unquoted value, is left as it is.
constexpr const char* password_option = " -p \"";

// Position just after the double-quoted text that starts at begin (the
// opening quote already passed); backslash escapes the next character.
// text.size() when the quote is never closed.
std::size_t end_of_double_quoted(const std::string& text, std::size_t begin)
{
    std::size_t i = begin;
    while (i < text.size()) {
        // A backslash as the last character is treated as an ordinary character.
        if (text[i] == '\\' && i + 1 < text.size())
            i += 2;
        else if (text[i] == '"')
            return i + 1;
        else
            ++i;
    }
    return text.size();
}

}  // namespace

std::string mask_password_option(const std::string& command_line, const std::string& mask)
{
    const std::string option = password_option;
    std::string masked;
    masked.reserve(command_line.size());
    std::size_t i = 0;
    while (i < command_line.size()) {
        const char c = command_line[i];
        // Example: `x -p "se\"cr" y` with mask *** becomes `x -p "***" y`; an unclosed value is
        // replaced by the mask plus a closing quote, up to the end of the line.
        if (command_line.compare(i, option.size(), option) == 0) {
            const std::size_t value = i + option.size();
            const std::size_t after = end_of_double_quoted(command_line, value);
            masked += option;
            masked += mask;
            masked += '"';
            i = after;
        } else if (c == '\\' && i + 1 < command_line.size()) {
            masked.append(command_line, i, 2);
            i += 2;
        } else if (c == '"') {
            const std::size_t after = end_of_double_quoted(command_line, i + 1);
            masked.append(command_line, i, after - i);
            i = after;
        } else if (c == '\'') {
            // Inside single quotes a backslash escapes nothing, so the span ends at the next
            // quote, or at the end of the line when there is none.
            std::size_t close = command_line.find('\'', i + 1);
            const std::size_t after = close == std::string::npos ? command_line.size() : close + 1;
            masked.append(command_line, i, after - i);
            i = after;
        } else {
            masked += c;
            ++i;
        }
    }
    return masked;
}

}  // namespace runtime
