/*
 * Frames and splits HTTP text. http_message_length finds where one message ends in a buffer;
 * HttpReply::parse cuts a received reply into head, status line, headers and body, which header,
 * text and json then read.
 */
#include "tests/testkit/http_reply.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "runtime/gzip.h"

namespace testkit {

namespace {

std::string without_cr(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

std::size_t http_message_length(const std::string& text)
{
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::string::npos;
    std::size_t length = 0;
    const std::string name = "\r\nContent-Length:";
    // Only the head is searched, and the name is matched with its leading CRLF, so it must start a
    // header line, in this exact case. For example, "...\r\nContent-Length: 5\r\n\r\n" plus five
    // body bytes gives end + 4 + 5.
    const std::size_t at = text.substr(0, end + 2).find(name);
    if (at != std::string::npos)
        length = std::stoul(text.substr(at + name.size()));
    const std::size_t total = end + 4 + length;
    return text.size() >= total ? total : std::string::npos;
}

void HttpReply::parse()
{
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a blank line nothing is set, so complete() stays false.
    if (end == std::string::npos)
        return;
    head = raw.substr(0, end + 4);
    body = raw.substr(end + 4);
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);
    status_line = without_cr(line);
    while (std::getline(lines, line)) {
        line = without_cr(line);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        // emplace keeps the first value of a repeated name; spaces after the colon are skipped.
        headers.emplace(line.substr(0, colon),
                        value == std::string::npos ? std::string() : line.substr(value));
    }
}

std::string HttpReply::header(const std::string& name) const
{
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::string HttpReply::text() const
{
    if (header("Content-Encoding") == "gzip")
        return runtime::gunzip_string(body);
    return body;
}

boost::property_tree::ptree HttpReply::json() const
{
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text());
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        tree.clear();
    }
    return tree;
}

}  // namespace testkit
