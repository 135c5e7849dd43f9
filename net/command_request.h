#pragma once
// A "command" request: the daemon runs the command line in
// "general.workdir" and sends its output as data frames, chunk by chunk as it
// comes, then the command end frame with its exit code. A client that goes
// away ends the command.

#include <string>

#include "net/request_handler.h"

namespace runtime { class Runner; }

namespace net {

class CommandRequest : public RequestHandler {
public:
    using RequestHandler::RequestHandler;

    void serve(Tree& request) override;

private:
    // Sends the command's output as it comes, then why no child ran (when
    // none did); false when the client went away first (the command ends
    // with the Runner).
    bool relay_output(runtime::Runner& runner, Tree& frame);
    // One data frame with data, in the reused tree frame.
    void send_output(const std::string& data, Tree& frame);
};

}  // namespace net
