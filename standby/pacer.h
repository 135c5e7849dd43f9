#pragma once
// Timing of long operations: the pause between progress steps
// (ZOVCTL_STEP_MS, default 1000 ms) and the optional gate
// (ZOVCTL_GATE=path: while that file exists the call waits, looking every
// 50 ms, for at most ten minutes), which lets tests and demos hold a call
// open at a known point.

#include <chrono>
#include <string>

namespace standby {

class Pacer {
public:
    // Reads the two environment variables.
    Pacer();
    Pacer(std::chrono::milliseconds step, std::string gate_path, std::chrono::milliseconds gate_limit);

    std::chrono::milliseconds step() const { return step_; }
    void pause() const;
    // Waits while the gate file exists; the first call only, later calls
    // return at once. Throws ToolError(kGateTimeout) when the limit passes.
    void hold_at_gate();

private:
    std::chrono::milliseconds step_;
    std::string gate_path_;
    std::chrono::milliseconds gate_limit_;
    bool passed_ = false;
};

}  // namespace standby
