#pragma once
// The progress of a file transfer as one line: the percentage done, the
// disk and network rates since the last line (whole MiB per second) and the
// compression level. A line is made at most every half second, and only
// when the percentage moved (or is still 0).

#include <cstdint>
#include <optional>
#include <string>

namespace net {

class ProgressLine {
public:
    // start: the wall-clock second at which the wait began.
    explicit ProgressLine(int64_t start) : last_second_(start) {}

    // The line for these counters at wall-clock second now, or nothing.
    std::optional<std::string> next(uint64_t total_size, uint64_t remaining, uint64_t wire_bytes,
                                    int level, int64_t now);

private:
    uint64_t last_pct_ = 0;
    uint64_t last_done_ = 0;
    uint64_t last_wire_ = 0;
    int64_t last_second_;
};

}  // namespace net
