/*
 * Builds progress lines from transfer counters; next() measures against the counters saved at its
 * last returned line, and saves new ones only when it returns a line.
 */
#include "net/progress_line.h"

#include "net/messages.h"

namespace net {

std::optional<std::string> ProgressLine::next(uint64_t total_size, uint64_t remaining,
                                              uint64_t wire_bytes, int level, int64_t now)
{
    if (total_size == 0)
        return std::nullopt;
    const uint64_t done = total_size - remaining;
    const uint64_t pct = done * 100 / total_size;
    const double secs = static_cast<double>(now - last_second_);
    // A line needs more than half a second since the last one and a new percentage, with 0%
    // excepted; e.g. total 200 and remaining 50 give done 150 and pct 75.
    if ((pct != 0 && pct == last_pct_) || !(secs > 0.5))
        return std::nullopt;
    // Rates in 64 bits: a fast disk or link must not wrap around.
    const int64_t disk = static_cast<int64_t>(static_cast<double>(done - last_done_) / secs) / 1048576;
    const int64_t wire = static_cast<int64_t>(static_cast<double>(wire_bytes - last_wire_) / secs) / 1048576;
    last_pct_ = pct;
    last_done_ = done;
    last_wire_ = wire_bytes;
    last_second_ = now;
    return std::to_string(pct) + msg::progress_disk + std::to_string(disk) + msg::progress_network +
           std::to_string(wire) + msg::progress_compression + std::to_string(level);
}

}  // namespace net
