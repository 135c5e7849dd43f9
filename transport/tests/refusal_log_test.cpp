// Refused connections give at most one log line a second, and that line
// counts the refusals that went unlogged before it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/messages.h"
#include "transport/refusal_log.h"

namespace {

using namespace std::chrono_literals;
using transport::RefusalLog;

TEST(RefusalLog, AtMostOneLineASecondCountingTheRestInTheNext)
{
    const std::string refused = runtime::msg::connection_refused;
    const auto counted = [&](const std::string& reason, int n) {
        return refused + reason + runtime::msg::refused_unlogged_before + std::to_string(n) +
               runtime::msg::refused_unlogged_after;
    };
    RefusalLog log;
    const RefusalLog::clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::string reason;
        std::optional<std::string> line;
    };
    const Step steps[] = {
        {0ms, "cap A", refused + "cap A"},   // the first at once, without a count
        {1ms, "cap B", std::nullopt},
        {500ms, "cap B", std::nullopt},
        {999ms, "cap A", std::nullopt},
        {1000ms, "cap B", counted("cap B", 3)},   // a second after the last line
        {1999ms, "cap A", std::nullopt},
        {5000ms, "cap A", counted("cap A", 1)},
        {7000ms, "cap C", refused + "cap C"},   // nothing went unlogged since
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(log.refused(step.reason, t0 + step.at), step.line);
    }
}

}  // namespace
