#pragma once
// Remote commands (-e) and what a client must make of each: the command's
// output byte for byte, nothing on its error stream, and the command's exit
// status cut to the client's eight bits (a signal's end is 128 + n). Shared
// by the tests of the Client in this process and those of the real program.

#include <functional>
#include <string>
#include <vector>

#include "net/tests/net_fixture_helper.h"

namespace net_test {

struct RemoteCommandCase {
    std::string command;
    std::string out;
    int status;
};

const std::vector<RemoteCommandCase>& remote_command_cases();

// Runs every case through run (the command in, what the client printed and
// its exit status out) and checks each against its case.
void expect_remote_command_cases(const std::function<ClientResult(const std::string& command)>& run);

}  // namespace net_test
