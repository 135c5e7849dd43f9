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
// a first line of fewer than three tokens, a header line with white space
// between its name and the colon, a folded (continued) header line, a
// "Transfer-Encoding" header (this dialect does not speak it), or two
// different "Content-Length" values. The well-formed lines of such a head are
// still stored, so that it can be logged.

#include <cstdint>
#include <map>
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
    // goes into params.
    Parsed parse(std::string_view text, std::uint64_t offset);

    // Adds the "name=value" items of one Cookie header value, separated by ';'
    // or line feeds; values are percent-decoded.
    void parse_cookies(std::string text);
    // Adds the "name=value" items of a query or form body, separated by '&';
    // values are form-decoded ('+' is a blank). An empty item adds "" -> "".
    void parse_params(std::string text);

    // Value of the header of this name in any case, or "" when there is none.
    std::string header(std::string name) const;
    std::string cookie(std::string name) const;
    std::string param(std::string name) const;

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
