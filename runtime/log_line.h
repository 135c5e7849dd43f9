#pragma once
// The text of one log line: "TIME [level] text\r\n", TIME the local time as
// 20170127T090503.004215, and the escaping of outside values within it.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace runtime {

class LogLine {
public:
    // value as it may stand inside a log line: a backslash, CR, LF, tab and
    // every other control character written as a backslash escape (\r, \n,
    // \t, \x1b, \\), so that a value from outside (a file name, a host, a
    // login) can never end the line or forge another.
    static std::string escaped(const std::string& value);

    // "20170127T090503.004215" for the given local time; the point and the
    // digits are left out when micros is 0.
    static std::string format_time(const std::tm& local, uint32_t micros);
    // The same into out (at least 32 bytes); returns the end of the text.
    static char* format_time_to(char* out, const std::tm& local, uint32_t micros);

    // Local time of now, as a broken-down time and microseconds.
    static const std::tm& local_now(uint32_t& micros);

    // Writes the line of prefix and text stamped with the given time into
    // out (size bytes, at least 40); returns its length. A text too long for
    // size loses its tail but keeps its line end, so it never runs into the
    // next line.
    static std::size_t compose(char* out, std::size_t size, const std::tm& local, uint32_t micros,
                               const char* prefix, std::size_t prefix_len, const std::string& text);
};

}  // namespace runtime
