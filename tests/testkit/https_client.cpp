/*
 * Sends one request over a fresh TLS connection and reads the reply in two phases: first to the
 * blank line that ends the head, then to the length its Content-Length gives, or else to the end
 * of the connection. One deadline, set on entry, bounds both phases. read_until records a timeout
 * or a close in the reply, which is then parsed from whatever arrived.
 */
#include "tests/testkit/https_client.h"

#include "https/codecs.h"

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Reads into connection.rest until done holds, the connection ends or until
// passes; says so in reply.
template <class Done>
void read_until(TlsConnection& connection, Clock::time_point until, HttpReply& reply, Done done)
{
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The time left is passed to read_more in milliseconds; when none is left, the wait counts
        // as a timeout without reading. A negative result means a timeout and 0 means the
        // connection closed.
        const int got = left > 0 ? connection.read_more(static_cast<int>(left)) : -1;
        if (got < 0) {
            reply.error = "timed out";
            return;
        }
        if (got == 0) {
            reply.closed = true;
            reply.error = connection.error;
            return;
        }
    }
}

}  // namespace

std::string form_body(const Fields& fields)
{
    std::string body;
    for (const auto& field : fields) {
        if (!body.empty())
            body += "&";
        // Names go in as given; only values are percent-encoded.
        body += field.first + "=" + https::url_encode(field.second);
    }
    return body;
}

HttpsClient::HttpsClient(unsigned short port, const std::string& ca_file,
                         std::chrono::milliseconds timeout)
    : port_(port), context_(client_context(ca_file)), timeout_(timeout)
{
}

HttpReply HttpsClient::exchange(const std::string& raw, bool until_close) const
{
    const auto until = Clock::now() + timeout_;
    TlsConnection connection(context_, port_, timeout_);
    HttpReply reply;
    try {
        connection.send(raw);
    } catch (const std::exception& e) {
        reply.closed = true;
        reply.error = e.what();
        return reply;
    }
    const std::string& got = connection.rest;
    read_until(connection, until, reply, [&] { return got.find("\r\n\r\n") != std::string::npos; });
    if (!reply.closed && reply.error.empty()) {
        // The whole length once the head tells it; without, the end of the
        // connection ends the reply.
        std::size_t length = std::string::npos;
        // A separate reply parses what has arrived so far only to learn its Content-Length.
        HttpReply head;
        head.raw = got;
        head.parse();
        if (!until_close && head.has_header("Content-Length"))
            length = head.head.size() + std::stoul(head.header("Content-Length"));
        read_until(connection, until, reply, [&] { return got.size() >= length; });
    }
    reply.raw = got;
    reply.parse();
    return reply;
}

HttpReply HttpsClient::request(const std::string& method, const std::string& path,
                               const Fields& headers, const std::string& body) const
{
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& header : headers)
        raw += header.first + ": " + header.second + "\r\n";
    // A POST with an empty body still sends "Content-Length: 0".
    if (!body.empty() || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return exchange(raw + "\r\n" + body);
}

}  // namespace testkit
