#pragma once
// One budget of memory for all request bodies that a program holds at a
// time. A connection asks for room before it reads a body; a body that does
// not fit waits a little for room and is otherwise refused, so that many
// large bodies at once cannot take the program's memory. Small bodies (up to
// small_body bytes) are always let in: what they hold together is bounded by
// the connection caps, and a login must get through a flood of large ones.
//
// The program's budget also makes the C library hand large blocks back to
// the system when they are freed, so that memory goes back to idle once the
// bodies are gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace https {

class BodyBudget {
public:
    static constexpr uint64_t small_body = 64ull << 10;

    // Room held for one body; given back when destroyed.
    class Grant {
    public:
        Grant() = default;
        Grant(BodyBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        ~Grant() { release(); }
        uint64_t bytes() const { return bytes_; }

    private:
        void release();
        BodyBudget* budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    BodyBudget(uint64_t total, std::chrono::milliseconds wait);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Room for a body of bytes, waiting up to the budget's wait for it;
    // false (grant untouched) when there is none by then. A body larger than
    // the whole budget never fits.
    bool reserve(uint64_t bytes, Grant& grant);
    // Bytes held by the bodies in flight.
    uint64_t in_use() const;

    // The budget of this program, made with total and wait by the first call
    // (later calls get it as it is).
    static BodyBudget& program(uint64_t total, std::chrono::milliseconds wait);

private:
    void give_back(uint64_t bytes);

    const uint64_t total_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    uint64_t in_use_ = 0;
};

}  // namespace https
