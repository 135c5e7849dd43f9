// The client's remote command against a real daemon and against a stand-in
// daemon that answers chosen frames: output byte for byte, exit statuses,
// refusals and the daemons it must not trust.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/messages.h"
#include "net/tests/net_fixture_helper.h"
#include "net/tests/remote_command_helper.h"
#include "tests/testkit/tls_listener.h"

namespace {

using namespace net_test;
namespace msg = net::msg;

// A daemon stand-in: takes one connection, reads one request frame and
// answers the given frames byte for byte.
class StubDaemon {
public:
    // Starts a TLS listener with the shared test certificates and a thread that accepts one
    // connection (waiting up to 20 s), reads until the whole request frame is buffered, sends each
    // answer frame in order and then drops the connection. If no client connects, the thread
    // returns without sending anything.
    explicit StubDaemon(std::vector<std::string> answer)
        : listener_(testkit::shared_certs().cert_pem, testkit::shared_certs().key_pem,
                    testkit::shared_certs().key_password)
    {
        thread_ = std::thread([this, answer = std::move(answer)] {
            auto conn = listener_.accept(20000, std::chrono::milliseconds(20000));
            if (!conn)
                return;
            // The whole request, so that closing does not reset the connection.
            auto whole = [&] {
                // A frame is an 8-byte length followed by a body of that length, so the request is
                // whole once rest holds 8 bytes plus at least the stated length. The size check
                // comes first so that get_length never reads past the buffer.
                return conn->rest.size() >= 8 &&
                       conn->rest.size() - 8 >= net::MessageFrame::get_length(
                                                    reinterpret_cast<const unsigned char*>(conn->rest.data()));
            };
            // The loop stops on any result of read_more other than 1, so the answer frames are
            // still sent after a failed or closed read.
            while (!whole() && conn->read_more(20000) == 1) {
            }
            for (const auto& frame : answer)
                conn->send(frame);
            conn->drop();
        });
    }
    // Joining here holds the test until the stub's thread ends, which is up to the accept timeout
    // when no client ever came.
    ~StubDaemon() { thread_.join(); }

    unsigned short port() const { return listener_.port(); }

private:
    testkit::TlsListener listener_;
    std::thread thread_;
};

std::string data_frame(const std::string& data)
{
    // Carries one piece of command output; the client writes data to its standard output
    // unchanged.
    return frame_of({{"success", "true"}, {"type", "data"}, {"data", data}});
}

std::string end_frame(const std::string& code)
{
    // The empty data frame whose exit_code ends the run; code is passed through as text, so a test
    // can send values that are not numbers.
    return frame_of({{"success", "true"}, {"type", "data"}, {"data", ""}, {"exit_code", code}});
}

TEST(ClientCommand, OutputAndStatusOfRealCommands)
{
    Daemon daemon;
    expect_remote_command_cases([&](const std::string& command) { return run_command(daemon.port(), command); });
}

TEST(ClientCommand, RemoteCodesThatAnEightBitStatusCannotCarry)
{
    // Each pair maps a remote exit_code to the client's status. 300 gives 44, which is 300 mod
    // 256, and -1 gives 255. 256 and 512, whose low byte is 0, give 1 so that a failure never
    // reads as success, and "abc" gives 1 too.
    const std::vector<std::pair<std::string, int>> rows = {
        {"256", 1}, {"512", 1}, {"300", 44}, {"-1", 255}, {"0", 0}, {"abc", 1}};
    for (const auto& [code, status] : rows) {
        StubDaemon stub({frame_of({{"success", "true"}, {"respond", "OK"}}),
                         data_frame("\xc3\xa9t\xe9"), end_frame(code)});
        const ClientResult r = run_command(stub.port(), "whatever");
        EXPECT_EQ(r.status, status) << code;
        // The output is compared byte for byte, so no byte may be changed or dropped on the way.
        EXPECT_EQ(r.out, "\xc3\xa9t\xe9") << code;
    }
}

TEST(ClientCommand, FramesThatEndTheRun)
{
    struct Row {
        std::string what;
        std::vector<std::string> frames;
        std::string out;
        std::string err_begin;
    };
    char length[8];
    // The length states 6 bytes, the size of "nojson": the frame is complete, but its body is not
    // JSON.
    net::MessageFrame::put_length(length, 6);
    const std::vector<Row> rows = {
        {"refusal", {frame_of({{"success", "false"}, {"respond", "Nope"}})}, "",
         msg::connection_error + std::string("Nope\n")},
        {"refusal without text", {frame_of({{"success", "false"}})}, "", msg::connection_error + std::string("\n")},
        {"not JSON", {frame_of({{"success", "true"}}), std::string(length, 8) + "nojson"}, "",
         msg::json_error + std::string("\n")},
        {"closed before the end frame", {frame_of({{"success", "true"}}), data_frame("part")}, "part", msg::error},
    };
    for (const auto& row : rows) {
        StubDaemon stub(row.frames);
        const ClientResult r = run_command(stub.port(), "whatever");
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.out, row.out) << row.what;
        // Only the prefix is compared, since the rest of the error text may carry detail.
        EXPECT_EQ(r.err.substr(0, row.err_begin.size()), row.err_begin) << row.what << ": " << r.err;
    }
}

TEST(ClientCommand, WrongPassphraseIsReportedAndNothingRuns)
{
    Daemon daemon;
    const ClientResult r = run_command(daemon.port(), "touch ran", {{"general.passphrase", "other"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(msg::connection_error) + msg::refused + "\n");
    // The absence of the file "ran" proves that the command never ran.
    EXPECT_FALSE(std::ifstream(daemon.dir / "ran").good());
}

TEST(ClientCommand, DaemonsThatCannotBeTrustedOrReachedGetNothing)
{
    Daemon daemon;
    const std::string other_ca = testkit::read_file(testkit::shared_certs().other_ca_pem);
    // A client trusting another CA fails in the handshake, before any request is sent.
    const ClientResult untrusted = run_command(daemon.port(), "touch ran", {{"general.ca", other_ca}});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_THAT(untrusted.err, testing::StartsWith(msg::error + std::string("handshake"))) << untrusted.err;
    EXPECT_FALSE(std::ifstream(daemon.dir / "ran").good());

    const ClientResult no_ca = run_command(daemon.port(), "touch ran", {{"general.ca", ""}});
    EXPECT_EQ(no_ca.status, 1);
    EXPECT_THAT(no_ca.err, testing::StartsWith(msg::error));

    // Nothing listens on this port, so the connect itself fails.
    const testkit::ClosedPort closed;
    const ClientResult refused = run_command(closed.port(), "true");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, testing::StartsWith(msg::error + std::string("connect")));
    EXPECT_FALSE(std::ifstream(daemon.dir / "ran").good());
}

}  // namespace
