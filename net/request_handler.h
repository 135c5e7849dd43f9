#pragma once
// The daemon's handler of one request type. The session has read the request
// frame and accepted its passphrase; the handler serves the rest of the
// exchange, whose frames depend on the type (the acceptance first, then the
// command's output, a file's end frame or a speed test's results). Any
// failure is thrown to the session, which logs it and ends the connection.

#include "net/message_frame.h"
#include "transport/tls_stream.h"

namespace runtime { class Config; }

namespace net {

class RequestHandler {
public:
    RequestHandler(transport::TlsStream& stream, runtime::Config& config) : stream_(stream), config_(config) {}
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Serves request; the tree may be reused for the frames sent.
    virtual void serve(Tree& request) = 0;

    // The frame that says the request is taken: "success" "true", "respond" "OK".
    static Tree acceptance();

protected:
    void send(const Tree& frame) { write_frame(stream_, frame); }

    transport::TlsStream& stream_;
    runtime::Config& config_;
};

}  // namespace net
