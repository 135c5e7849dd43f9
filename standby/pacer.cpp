/*
 * Reads the step pause and the gate path from the environment and applies them: pause sleeps one
 * step, and hold_at_gate polls the gate file every 50 ms until it disappears or the limit passes.
 */
#include "standby/pacer.h"

#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include "standby/tool_error.h"

namespace standby {

namespace {

std::chrono::milliseconds step_from_env()
{
    const char* env = std::getenv("ZOVCTL_STEP_MS");
    if (!env || !*env)
        return std::chrono::milliseconds(1000);
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // A value with trailing text or below zero falls back: "250" gives 250 ms, "25ms" gives 1000,
    // and "0" turns pauses off.
    if (*end != '\0' || v < 0)
        return std::chrono::milliseconds(1000);
    return std::chrono::milliseconds(v);
}

std::string gate_from_env()
{
    const char* env = std::getenv("ZOVCTL_GATE");
    return env ? env : "";
}

}  // namespace

Pacer::Pacer() : Pacer(step_from_env(), gate_from_env(), std::chrono::minutes(10)) {}

Pacer::Pacer(std::chrono::milliseconds step, std::string gate_path, std::chrono::milliseconds gate_limit)
    : step_(step), gate_path_(std::move(gate_path)), gate_limit_(gate_limit)
{
}

void Pacer::pause() const
{
    if (step_.count() > 0)
        std::this_thread::sleep_for(step_);
}

void Pacer::hold_at_gate()
{
    if (passed_ || gate_path_.empty())
        return;
    // Marked as passed before waiting, so later calls return at once even after a timeout.
    passed_ = true;
    auto deadline = std::chrono::steady_clock::now() + gate_limit_;
    struct stat st;
    while (::stat(gate_path_.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw ToolError(ToolError::kGateTimeout, "Gave up waiting for the gate file " + gate_path_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace standby
