/*
 * Holds a fixed table of remote commands with the output and status a client must report, and
 * checks each one through a caller-supplied runner.
 */
#include "net/tests/remote_command_helper.h"

#include <gtest/gtest.h>

namespace net_test {

const std::vector<RemoteCommandCase>& remote_command_cases()
{
    // Built once, on the first call. Exit 300 expects 44 because 300 mod 256 = 44.
    static const std::vector<RemoteCommandCase> cases = {
        {"printf abc; exit 2", "abc", 2},
        {"true", "", 0},
        {"printf 'x\\n' >&2; exit 300", "x\n", 44},
        {"kill -9 $$", "", 137},
        {"printf '\\377\\376\\000z'", std::string("\xff\xfe\0z", 4), 0},
        {"printf '\\342\\202'", "\xe2\x82", 0},
        {"printf '\\377x'", "\xffx", 0},
    };
    return cases;
}

void expect_remote_command_cases(const std::function<ClientResult(const std::string& command)>& run)
{
    for (const RemoteCommandCase& c : remote_command_cases()) {
        const ClientResult r = run(c.command);
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.err, "") << c.command;
    }
}

}  // namespace net_test
