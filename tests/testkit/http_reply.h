#pragma once
// One HTTP reply as a test client received it, and the framing rule the
// test clients and servers share.

#include <cstddef>
#include <map>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace testkit {

// Length of the first whole HTTP message at the start of text: its head,
// then as many bytes as its "Content-Length" says (none without one);
// npos while it is incomplete.
std::size_t http_message_length(const std::string& text);

class HttpReply {
public:
    // Splits raw into the head, status line, headers and body.
    void parse();

    // A whole head arrived.
    bool complete() const { return !head.empty(); }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    // The value of the first header of that name, "" when there is none.
    std::string header(const std::string& name) const;
    // The body, inflated when it came with "Content-Encoding: gzip".
    std::string text() const;
    // text() read as JSON; an empty tree when it is not JSON.
    boost::property_tree::ptree json() const;

    std::string raw;            // every byte received
    std::string head;           // status line to blank line, inclusive
    std::string status_line;    // without CR LF
    std::map<std::string, std::string> headers;   // first of each name
    std::string body;           // bytes after the head, as sent
    bool closed = false;        // the server ended the connection
    std::string error;          // why reading stopped early, if it did
};

}  // namespace testkit
