#pragma once
// The log lines of connections refused over a cap, at most one a second: a
// crowd that is refused thousands of times a second must not fill the log
// (nor spend the loop's time on it). The first refusal after a quiet second
// gives a line at once; those that come within the second are counted, and
// the next line says how many there were.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace transport {

class RefusalLog {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds interval{1};

    // The line to log for a connection refused at now for reason, or none
    // when a line was logged less than a second before.
    std::optional<std::string> refused(const std::string& reason, clock::time_point now);

private:
    std::optional<clock::time_point> last_line_;
    std::size_t unlogged_ = 0;
};

}  // namespace transport
