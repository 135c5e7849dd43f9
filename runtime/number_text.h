#pragma once
// Decimal numbers in settings and protocol texts: the whole text must be the
// number.

#include <charconv>
#include <string>

namespace runtime {

// True when text is a decimal number of T's range (a leading '-' only for
// signed types; no sign '+', no blanks), stored in *out.
template <class T>
bool parse_number(const std::string& text, T* out)
{
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return false;
    *out = value;
    return true;
}

}  // namespace runtime
