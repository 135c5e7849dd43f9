/*
 * Decides whether a refused connection gets a log line: at most one line per interval, and each
 * line that follows silent refusals appends how many there were.
 */
#include "transport/refusal_log.h"

#include "runtime/messages.h"

namespace transport {

std::optional<std::string> RefusalLog::refused(const std::string& reason, clock::time_point now)
{
    if (last_line_ && now - *last_line_ < interval) {
        ++unlogged_;
        return std::nullopt;
    }
    std::string line = runtime::msg::connection_refused + reason;
    if (unlogged_ > 0)
        line += runtime::msg::refused_unlogged_before + std::to_string(unlogged_) + runtime::msg::refused_unlogged_after;
    // Only a logged line restarts the interval; silent refusals never push it back.
    last_line_ = now;
    unlogged_ = 0;
    return line;
}

}  // namespace transport
