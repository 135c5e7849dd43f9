#pragma once
// A "test" request: the daemon's side of a speed test. After the acceptance
// the client sends a payload (an 8-byte length and that many bytes), which
// is written to the test file the request names and timed; the disk result
// frame follows, then the long-running test's wait of "test" minutes and the
// same frame once more.

#include <cstdint>

#include "net/request_handler.h"

namespace net {

class TestRequest : public RequestHandler {
public:
    // Largest test payload and longest wait of a speed test.
    static constexpr uint64_t max_test_payload = 128ull << 20;
    static constexpr int max_test_minutes = 1440;

    using RequestHandler::RequestHandler;

    void serve(Tree& request) override;

private:
    // The minutes of the long-running test (0 when not a number); throws
    // above the limit.
    static int32_t minutes_of(const Tree& request);
    // Writes the payload to the test file and adds the disk result to reply
    // (with the failure's text when the file could not be written).
    void measure_disk(const std::string& file, std::string payload, Tree& reply);
};

}  // namespace net
