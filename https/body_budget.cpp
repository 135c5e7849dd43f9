/*
 * Keeps the counts behind BodyBudget under one mutex: bytes in use for agents' pushes and for
 * everything else, and the bytes each address and each session holds. widen checks a claim against
 * its shares, waits on a condition variable until the missing room fits, records it, and stores
 * the whole claim in the caller's Grant; reserve is widen from an empty grant. A Grant gives its
 * claim back when destroyed or replaced, which lowers the counts and wakes every waiter to test
 * its claim again.
 */
#include "https/body_budget.h"

#include <malloc.h>

#include <stdexcept>
#include <utility>

namespace https {

// The moved-from grant is left without budget or bytes, so its destructor gives nothing back and
// the room is returned only once.
BodyBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), claim_(std::exchange(other.claim_, Claim()))
{
}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& other) noexcept
{
    if (this != &other) {
        // Room this grant already holds goes back before it takes over other's; otherwise that
        // room would stay counted with nothing left to return it.
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        claim_ = std::exchange(other.claim_, Claim());
    }
    return *this;
}

void BodyBudget::Grant::release()
{
    if (budget_ != nullptr && claim_.bytes > 0)
        budget_->give_back(claim_);
    budget_ = nullptr;
    claim_ = Claim();
}

BodyBudget::BodyBudget(uint64_t total, std::chrono::milliseconds wait) : total_(total), wait_(wait) {}

uint64_t BodyBudget::held_by(const std::map<std::string, uint64_t>& held, const std::string& key)
{
    const auto found = held.find(key);
    return found == held.end() ? 0 : found->second;
}

void BodyBudget::count(std::map<std::string, uint64_t>& held, const std::string& key, uint64_t bytes, bool add)
{
    if (add) {
        held[key] += bytes;
        return;
    }
    const auto found = held.find(key);
    // An entry that drops to zero is erased, so the maps list only senders holding room now;
    // subtracting for an absent key changes nothing.
    if (found != held.end() && (found->second -= bytes) == 0)
        held.erase(found);
}

bool BodyBudget::may_fit(const Claim& claim) const
{
    if (claim.agent_push)
        return claim.bytes <= agents_share();
    // Checked against whole shares, not what is in use: with a total of 800 MiB, a 150 MiB body
    // that is not a push exceeds the 100 MiB sender share and is refused without waiting.
    return claim.bytes <= others_share() && claim.bytes <= sender_share();
}

bool BodyBudget::fits(const Claim& claim) const
{
    if (claim.agent_push)
        return agents_share() - agents_in_use_ >= claim.bytes;
    return others_share() - others_in_use_ >= claim.bytes &&
           held_by(by_address_, claim.address) + claim.bytes <= sender_share() &&
           (claim.session.empty() || held_by(by_session_, claim.session) + claim.bytes <= sender_share());
}

void BodyBudget::take(const Claim& claim)
{
    if (claim.agent_push) {
        agents_in_use_ += claim.bytes;
        return;
    }
    others_in_use_ += claim.bytes;
    count(by_address_, claim.address, claim.bytes, true);
    if (!claim.session.empty())
        count(by_session_, claim.session, claim.bytes, true);
}

bool BodyBudget::same_sender(const Claim& a, const Claim& b)
{
    return a.address == b.address && a.session == b.session && a.agent_push == b.agent_push;
}

bool BodyBudget::reserve(const Claim& claim, Grant& grant)
{
    // Widening a fresh grant leaves the caller's grant as it was on refusal; on success the
    // move-assignment gives back whatever it held, even when the new body is small and needs no
    // room.
    Grant fresh;
    if (!widen(claim, fresh, claim.bytes))
        return false;
    grant = std::move(fresh);
    return true;
}

bool BodyBudget::widen(const Claim& claim, Grant& grant, uint64_t bytes)
{
    if (grant.budget_ != nullptr && (grant.budget_ != this || !same_sender(grant.claim_, claim)))
        throw std::logic_error("a grant widens only under its own budget and claim");
    if (bytes <= small_body || bytes <= grant.bytes())
        return true;
    Claim whole = claim;
    whole.bytes = bytes;
    if (!may_fit(whole))
        return false;
    Claim more = claim;
    more.bytes = bytes - grant.bytes();
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested again after each wakeup; false comes only when the claim still does
    // not fit as the wait runs out.
    if (!room_.wait_for(lock, wait_, [&] { return fits(more); }))
        return false;
    take(more);
    grant.budget_ = this;
    // The grant keeps the whole claim, not only more: 100 KiB held and widened to 300 KiB takes
    // 200 KiB, and its release later gives back all 300 KiB.
    grant.claim_ = std::move(whole);
    return true;
}

void BodyBudget::give_back(const Claim& claim)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (claim.agent_push) {
            agents_in_use_ -= claim.bytes;
        } else {
            others_in_use_ -= claim.bytes;
            count(by_address_, claim.address, claim.bytes, false);
            if (!claim.session.empty())
                count(by_session_, claim.session, claim.bytes, false);
        }
    }
    // All waiters are woken, after the lock is dropped: their sizes and senders differ, so one
    // return may let several through or none.
    room_.notify_all();
}

uint64_t BodyBudget::in_use() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return agents_in_use_ + others_in_use_;
}

BodyBudget& BodyBudget::program(uint64_t total, std::chrono::milliseconds wait)
{
    // Built by the first call only; the class can be neither copied nor moved, so the lambda's
    // result is constructed in place through C++17's guaranteed elision.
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
