#pragma once
// The parsed head of one HTTP/1.1 message (a request, or the reply to an
// outgoing request). Pure text processing: no I/O, and bad input never throws;
// parse tells an incomplete head from a malformed one.
//
// Header names are matched without regard to case: the map keeps a name as it
// first came, a later line with the same name in any case is dropped (first
// value wins), and header() finds it in any case. Cookies and parameters
// compare keys byte for byte, the first value again winning. Entries are
// removed only by reset.
//
// A head that must not be served is malformed and names the reason in fault:
// a first line of fewer than three tokens, a head that ends in a blank line
// made with a bare LF (and has no CR LF blank line), a
// header line with white space between its name and the colon, a header name
// with a blank or a control character in it, a NUL byte in a header value, a
// folded (continued) header line, a "Transfer-Encoding" header (this dialect
// does not speak it), a "Content-Length" that is not a plain count, or two
// different "Content-Length" values. The well-formed lines of such a head are
// still stored, so that it can be logged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace https {

class HttpMessage {
public:
    enum class Outcome {
        complete,    // a head that may be served
        need_more,   // no blank line yet: the message is left unchanged
        malformed,   // a head to refuse; fault says why
    };
    struct Parsed {
        Outcome outcome;
        // The position just after the blank line (also body_start); -1 when
        // the outcome is need_more.
        std::int32_t end;
    };

    // Finds the blank line ("\r\n\r\n") at or after offset and fills the fields
    // from the head that begins at offset. A first line of fewer than three
    // tokens stores nothing but body_start and fault. A GET request's query
    // goes into params. Without a blank line, a blank line made with a bare
    // LF ("\n\n") makes the head malformed (end: just after it).
    Parsed parse(std::string_view text, std::uint64_t offset);
    // False while parse would still answer need_more for the head at offset.
    static bool head_ended(std::string_view text, std::uint64_t offset);

    // The one reading of a "Content-Length" value: "" is 0, otherwise 1 to
    // 18 decimal digits and nothing else; nullopt for any other text.
    static std::optional<std::uint64_t> length_value(std::string_view text);
    // This head's "Content-Length" as a count (0 without one); a head whose
    // value length_value refuses is malformed, so parse has checked it.
    std::uint64_t content_length() const;

    // Adds the "name=value" items of one Cookie header value, separated by ';'
    // or line feeds; values are percent-decoded.
    void parse_cookies(std::string text);
    // Adds the "name=value" items of a query or form body, separated by '&';
    // values are form-decoded ('+' is a blank). An empty item adds "" -> "".
    // The largest value keeps text's buffer: a body moved in is not copied.
    void parse_params(std::string text);

    // Value of the header of this name in any case, or "" when there is none.
    std::string header(std::string name) const;
    // The value, or "" when there is none; valid until the message changes.
    const std::string& cookie(const std::string& name) const;
    const std::string& param(const std::string& name) const;

    // Empties the maps and texts and sets body_start to 0, ready for the next head.
    void reset();

    std::uint64_t body_start = 0;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string> params;
    std::string method;
    std::string path;
    std::string version;
    // Why the head must be refused; "" unless the last parse was malformed.
    std::string fault;

private:
    // Fills method, path, version and (for GET) params from the first line;
    // false when it has fewer than three tokens.
    bool read_first_line(std::string_view line);
    // Stores the headers of the lines after the first; returns why the head
    // must be refused, "" when it may be served.
    std::string read_header_lines(const std::vector<std::string_view>& lines);
};

}  // namespace https
