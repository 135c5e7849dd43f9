#include "https/body_budget.h"

#include <malloc.h>

#include <utility>

namespace https {

BodyBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept
{
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void BodyBudget::Grant::release()
{
    if (budget_ != nullptr && bytes_ > 0)
        budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

BodyBudget::BodyBudget(uint64_t total, std::chrono::milliseconds wait) : total_(total), wait_(wait) {}

bool BodyBudget::reserve(uint64_t bytes, Grant& grant)
{
    if (bytes <= small_body) {
        grant = Grant();
        return true;
    }
    if (bytes > total_)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!room_.wait_for(lock, wait_, [&] { return total_ - in_use_ >= bytes; }))
        return false;
    in_use_ += bytes;
    grant = Grant(this, bytes);
    return true;
}

void BodyBudget::give_back(uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_use_ -= bytes;
    }
    room_.notify_all();
}

uint64_t BodyBudget::in_use() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
}

BodyBudget& BodyBudget::program(uint64_t total, std::chrono::milliseconds wait)
{
    static BodyBudget budget = [&] {
        // Blocks of a body's size are mapped apart and unmapped when freed,
        // instead of staying in the heap after the body has gone.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
        return BodyBudget(total, wait);
    }();
    return budget;
}

}  // namespace https
