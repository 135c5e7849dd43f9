/*
 * Builds log lines in fixed buffers. format_time_to writes the compact timestamp digit by digit.
 * compose adds a space, then the prefix and text clipped to the room left, and always ends with CR
 * LF. escaped rewrites control bytes so a value cannot break a line. local_now supplies the time
 * from a per-thread cache that is refreshed once per second.
 */
#include "runtime/log_line.h"

#include <algorithm>
#include <cstring>

#include <time.h>

namespace runtime {

namespace {

// Writes value as exactly `width` decimal digits (zero padded) at out.
char* put_digits(char* out, unsigned value, int width)
{
    // Digits are filled from the right, so higher digits beyond width are dropped: 12345 at width
    // 4 gives "2345", and 7 at width 2 gives "07".
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Copies up to the room left between out and end; returns the new end.
char* put_text(char* out, const char* end, const char* text, std::size_t len)
{
    // With no room left, n is 0 and nothing is copied, so the text loses its tail rather than
    // passing end.
    const std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(end - out));
    std::memcpy(out, text, n);
    return out + n;
}

}  // namespace

std::string LogLine::escaped(const std::string& value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // DEL (0x7F) counts as a control byte too; for example, ESC becomes \x1b in lower-case
            // hex.
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += hex[u >> 4];
                out += hex[u & 0x0F];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string LogLine::format_time(const std::tm& local, uint32_t micros)
{
    char buf[40];
    return std::string(buf, format_time_to(buf, local, micros));
}

char* LogLine::format_time_to(char* out, const std::tm& local, uint32_t micros)
{
    char* p = out;
    const int year = local.tm_year + 1900;
    // Years outside 0..9999 are written in full by std::to_string, sign included, so they can be
    // longer than four characters.
    if (year >= 0 && year <= 9999) {
        p = put_digits(p, static_cast<unsigned>(year), 4);
    } else {
        const std::string y = std::to_string(year);
        p = std::copy(y.begin(), y.end(), p);
    }
    p = put_digits(p, static_cast<unsigned>(local.tm_mon + 1), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_mday), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<unsigned>(local.tm_hour), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_min), 2);
    p = put_digits(p, static_cast<unsigned>(local.tm_sec), 2);
    if (micros != 0) {
        *p++ = '.';
        // The modulo keeps exactly six digits, so 4215 is written as ".004215".
        p = put_digits(p, micros % 1000000, 6);
    }
    return p;
}

// The broken-down time is cached per thread for the current second:
// converting to local time takes the C library's time-zone lock, which
// callers should not pay on every line.
const std::tm& LogLine::local_now(uint32_t& micros)
{
    struct Cache {
        time_t second = static_cast<time_t>(-1);
        std::tm local{};
    };
    thread_local Cache cache;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r runs only when the second changes, while micros always comes from this call's
    // own reading of the clock.
    if (now.tv_sec != cache.second) {
        localtime_r(&now.tv_sec, &cache.local);
        cache.second = now.tv_sec;
    }
    micros = static_cast<uint32_t>(now.tv_nsec / 1000);
    return cache.local;
}

std::size_t LogLine::compose(char* out, std::size_t size, const std::tm& local, uint32_t micros,
                             const char* prefix, std::size_t prefix_len, const std::string& text)
{
    // Two bytes are kept back for CR LF, so clipping the prefix and text can never push out the
    // line end. With size 100 the line is at most 100 bytes. The timestamp itself is written
    // unchecked, which is why size must be at least 40.
    const char* const room_end = out + size - 2;
    char* p = format_time_to(out, local, micros);
    *p++ = ' ';
    p = put_text(p, room_end, prefix, prefix_len);
    p = put_text(p, room_end, text.data(), text.size());
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

}  // namespace runtime
