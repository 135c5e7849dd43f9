// The least rate of a request body, on an injected clock: a body that
// trickles slower than the floor after its grace ends the request before it
// is answered, one at or above it (or done within the grace) is answered,
// and a silent sender is cut when the read's due time passes.

#include "https/http_framing.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/logger.h"
#include "runtime/messages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using https::HttpFraming;

struct Trickle {
    const char* name;
    std::size_t body;                  // bytes of the body after the head
    std::size_t per_read;              // bytes each read brings
    std::chrono::milliseconds gap;     // the clock's advance per read
    bool answered;
};

// Runs one POST whose body comes per_read bytes a read, gap apart.
bool run_trickle(const Trickle& t, std::vector<Clock::time_point>& dues, Clock::time_point& now)
{
    runtime::Logger log;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(t.body) + "\r\n\r\n";
    std::size_t sent = 0;
    HttpFraming framing(
        [&](std::string& data, std::size_t max) {
            now += t.gap;
            const std::size_t n = std::min({max, t.per_read, t.body - sent});
            data.append(n, 'v');
            sent += n;
            return n;
        },
        log, 1u << 20);
    framing.set_pace([&] { return now; }, [&](Clock::time_point due) { dues.push_back(due); });
    https::HttpMessage request;
    int answered = 0;
    framing.run(head, request, [&](https::HttpMessage& r) {
        ++answered;
        EXPECT_EQ(r.params.begin()->first.size(), t.body);   // one field, all v
        return false;
    });
    return answered == 1;
}

TEST(HttpFramingFloor, TricklingBodiesEndBeforeTheyAreAnswered)
{
    const std::vector<Trickle> cases = {
        {"a byte every 4 s", 4096, 1, 4000ms, false},
        {"512 bytes a second", 16384, 512, 1000ms, false},
        {"just under the floor", 200000, 1000, 1000ms, false},
        {"1 KiB a second, the floor itself", 16384, 1024, 1000ms, true},
        {"2 KiB a second", 16384, 2048, 1000ms, true},
        {"slow, but done within the grace", 300, 1, 6ms, true},
        {"fast", 1u << 20, 16384, 1ms, true},
    };
    for (const Trickle& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<Clock::time_point> dues;
        const Clock::time_point start{};
        Clock::time_point now = start;
        if (t.answered) {
            EXPECT_TRUE(run_trickle(t, dues, now));
            continue;
        }
        try {
            run_trickle(t, dues, now);
            ADD_FAILURE() << "the body was answered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), runtime::msg::body_too_slow);
        }
        ASSERT_FALSE(dues.empty());
        // The first read is due at the end of the grace; each later one a
        // floor's worth of time per byte already in after it.
        for (std::size_t i = 0; i < dues.size(); ++i) {
            EXPECT_EQ(dues[i], start + HttpFraming::floor_grace +
                                   std::chrono::milliseconds(i * t.per_read * 1000 / HttpFraming::floor_rate))
                << i;
        }
    }
}

// A sender that goes silent: the read's wait ends at the due time the
// framing gave it (as the socket's deadline does), and the request ends as
// too slow, not as a plain read failure.
TEST(HttpFramingFloor, SilentSenderIsCutAtTheDueTime)
{
    runtime::Logger log;
    Clock::time_point now{};
    Clock::time_point due{};
    int reads = 0;
    HttpFraming framing(
        [&](std::string& data, std::size_t) -> std::size_t {
            if (++reads <= 3) {
                now += 100ms;
                data.append(2000, 'v');
                return 2000;
            }
            now = due;   // nothing came by then
            throw std::runtime_error("read_some: timed out");
        },
        log, 1u << 20);
    framing.set_pace([&] { return now; }, [&](Clock::time_point d) { due = d; });
    https::HttpMessage request;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    try {
        framing.run(head, request, [](https::HttpMessage&) { return false; });
        ADD_FAILURE() << "the body was answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), runtime::msg::body_too_slow);
    }
    // 6000 bytes in: the fourth read was due 2 s + 6000/1024 s after the start.
    EXPECT_EQ(due, Clock::time_point{} + HttpFraming::floor_grace + std::chrono::milliseconds(6000 * 1000 / 1024));
}

}  // namespace
