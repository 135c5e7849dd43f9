/*
 * Counts one listener's live connections, in all and per client address, under one mutex. admit
 * checks both caps and counts a new connection, then returns a Slot whose destructor gives the
 * place back. Slot::signed_in takes the connection off its address's count once, and the Slot
 * remembers that, so release does not take it off again. take_peak reports the highest total seen
 * since its last call.
 */
#include "transport/connection_limits.h"

#include <algorithm>
#include <utility>

namespace transport {

ConnectionLimits::Slot::Slot(std::shared_ptr<ConnectionLimits> limits, std::string address)
    : limits_(std::move(limits)), address_(std::move(address))
{
}

ConnectionLimits::Slot::~Slot()
{
    std::lock_guard<std::mutex> lock(limits_->mutex_);
    // counted_by_address_ tells release whether the address count still holds this connection.
    limits_->release(address_, counted_by_address_);
}

void ConnectionLimits::Slot::signed_in()
{
    std::lock_guard<std::mutex> lock(limits_->mutex_);
    // Only the first call takes the connection off its address's count.
    if (!counted_by_address_)
        return;
    counted_by_address_ = false;
    limits_->leave_address(address_);
}

ConnectionLimits::ConnectionLimits(std::size_t per_address, std::size_t total)
    : per_address_(per_address), total_cap_(total)
{
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::make(std::size_t per_address, std::size_t total)
{
    // new rather than make_shared, because the constructor is private; admit's shared_from_this
    // needs this shared ownership.
    return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(per_address, total));
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::admit(const std::string& address,
                                                                std::string& reason, Cap& cap)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The total is checked first, so when both caps are full the cap reported is in_all.
        if (total_cap_ > 0 && total_ >= total_cap_) {
            reason = "connections in all at the limit of " + std::to_string(total_cap_);
            cap = Cap::in_all;
            return nullptr;
        }
        // operator[] adds a zero entry for a new address, and the entry is always raised to 1
        // below, because 0 is under any cap. For example, with a per_address of 2 and two
        // connections counted, the address is refused.
        std::size_t& mine = by_address_[address];
        if (per_address_ > 0 && mine >= per_address_) {
            reason = "connections from " + address + " at the limit of " + std::to_string(per_address_);
            cap = Cap::per_address;
            return nullptr;
        }
        ++mine;
        ++total_;
        peak_ = std::max(peak_, total_);
    }
    return std::make_unique<Slot>(shared_from_this(), address);
}

void ConnectionLimits::release(const std::string& address, bool by_address)
{
    // Callers hold mutex_.
    --total_;
    if (by_address)
        leave_address(address);
}

void ConnectionLimits::leave_address(const std::string& address)
{
    auto found = by_address_.find(address);
    // An entry is erased at zero, so the map holds only addresses that still have counted
    // connections.
    if (found != by_address_.end() && --found->second == 0)
        by_address_.erase(found);
}

std::size_t ConnectionLimits::total() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

std::size_t ConnectionLimits::take_peak()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, a peak of 10 with 4 held now returns 10, and the next period starts from 4.
    const std::size_t peak = std::max(peak_, total_);
    peak_ = total_;
    return peak;
}

std::size_t ConnectionLimits::from(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_address_.find(address);
    return found == by_address_.end() ? 0 : found->second;
}

}  // namespace transport
