/*
 * All of the throttle's state sits under one mutex: an aged table of failure records per address
 * group, an aged table of groups in the fast lane, and the program-wide pace. take_turn reserves a
 * turn before a check, and accepted or refused then settles it. Each method that takes an address
 * first reduces it to its group, then reads the clock inside the lock.
 */
#include "runtime/guess_throttle.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <arpa/inet.h>

#include "runtime/object_registry.h"

namespace runtime {

GuessThrottle::GuessThrottle(Limits limits, Now now, SteadyAt steady_at)
    : limits_(limits),
      now_(std::move(now)),
      steady_at_(std::move(steady_at)),
      records_(limits.max_addresses),
      known_(limits.max_known)
{
}

GuessThrottle& GuessThrottle::program(const Limits& limits)
{
    static GuessThrottle throttle(limits);
    return throttle;
}

GuessThrottle& GuessThrottle::of(const ObjectRegistry& registry, const Limits& limits)
{
    if (auto* placed = registry.find<GuessThrottle>(registry_name))
        return *placed;
    return program(limits);
}

GuessThrottle::Limits GuessThrottle::unthrottled()
{
    Limits limits;
    // With first_delay at 0, every doubling in delay_for stays 0. With check_interval at 0,
    // burst_start equals a pace that never moves. The other limits keep their defaults.
    limits.first_delay = std::chrono::milliseconds(0);
    limits.check_interval = std::chrono::milliseconds(0);
    limits.min_refusal = std::chrono::milliseconds(0);
    return limits;
}

std::string GuessThrottle::group_of(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return address;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    char text[INET6_ADDRSTRLEN] = {};
    // ::ffff:a.b.c.d counts under a.b.c.d, so the same peer reached over IPv4 and over mapped IPv6
    // shares one record.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : address;
    }
    // Zeroing the last 8 bytes keeps only the /64 prefix: for example, 2001:db8:1:2:aa::1 becomes
    // 2001:db8:1:2::/64.
    std::memset(&v6.s6_addr[8], 0, 8);
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : address;
}

void GuessThrottle::wait_until(Time t) const
{
    std::this_thread::sleep_until(steady_at_(t));
}

std::chrono::milliseconds GuessThrottle::delay_for(unsigned failures) const
{
    // With the defaults (3 free, 1000 ms first, 30000 ms cap), 3 failures give 1000 ms, 4 give
    // 2000 and 5 give 4000. From 8 failures the doubling reaches 32000 and the cap of 30000 holds.
    // The loop stops at the cap, so a large count never overflows delay.
    if (failures < limits_.free_failures)
        return std::chrono::milliseconds(0);
    auto delay = limits_.first_delay;
    for (unsigned n = limits_.free_failures; n < failures && delay < limits_.max_delay; ++n)
        delay *= 2;
    return std::min(delay, limits_.max_delay);
}

GuessThrottle::Record* GuessThrottle::record_of(const std::string& group, Time now)
{
    return records_.find(group, now - limits_.forget_after);
}

bool GuessThrottle::fast(const std::string& group, const Record* record, Time now)
{
    // Even a known group leaves the fast lane once its record reaches free_failures failures (3 by
    // default), and it stays out until that record is erased or forgotten.
    return known_.find(group, now - limits_.known_for) != nullptr &&
           (record == nullptr || record->failures < limits_.free_failures);
}

GuessThrottle::Time GuessThrottle::burst_start() const
{
    // The max with 1 keeps a check_burst of 0 from wrapping to a huge unsigned multiplier.
    return pace_ - limits_.check_interval * (std::max(limits_.check_burst, 1u) - 1);
}

GuessThrottle::Time GuessThrottle::paced_turn()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(now_(), burst_start());
}

GuessThrottle::Turn GuessThrottle::take_turn(const std::string& address, std::chrono::milliseconds longest_wait)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    Record* record = record_of(group, now);
    const bool spaced = record != nullptr && record->failures >= limits_.free_failures;
    Turn turn;
    turn.at = now;
    if (spaced)
        turn.at = std::max(turn.at, record->next_check);
    turn.paced = !fast(group, record, now);
    if (turn.paced)
        turn.at = std::max(turn.at, burst_start());
    // Refusing returns before next_check or the pace moves, so a refused turn costs neither the
    // address nor the program a turn. paced is cleared because no turn of the program's was taken.
    if (turn.at - now > longest_wait) {
        turn.refused = true;
        turn.paced = false;
        return turn;
    }
    if (spaced)
        record->next_check = turn.at + delay_for(record->failures);
    // From an unset pace with the defaults, three strangers in the same instant get turns at once,
    // and the pace ends 600 ms ahead. burst_start is then pace - 400, so a fourth stranger waits
    // 200 ms.
    if (turn.paced)
        pace_ = std::max(pace_, now) + limits_.check_interval;
    return turn;
}

void GuessThrottle::accepted(const std::string& address, const Turn& turn)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    // Success erases the failure record outright, so the count starts again at 0 instead of going
    // down by one.
    records_.erase(group);
    known_.touch(group, now, now - limits_.known_for);
    if (turn.paced)
        pace_ -= limits_.check_interval;
}

GuessThrottle::Time GuessThrottle::refused(const std::string& address, const Turn& turn)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    record_of(group, now);   // a stale record goes, so that its count starts again
    Record& record = records_.touch(group, now, now - limits_.forget_after);
    ++record.failures;
    // A wrong answer from the fast lane sets the program's pace all the same.
    if (!turn.paced)
        pace_ = std::max(pace_, now) + limits_.check_interval;
    const Time answer = now + limits_.min_refusal;
    // The address's next check waits from the moment it has its answer, so
    // that one client after another feels every doubling.
    if (record.failures >= limits_.free_failures)
        record.next_check = std::max(record.next_check, answer + delay_for(record.failures));
    return answer;
}

void GuessThrottle::known(const std::string& address)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    known_.touch(group, now, now - limits_.known_for);
}

unsigned GuessThrottle::failures(const std::string& address)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Record* record = record_of(group, now_());
    return record == nullptr ? 0 : record->failures;
}

bool GuessThrottle::in_fast_lane(const std::string& address)
{
    const std::string group = group_of(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    return fast(group, record_of(group, now), now);
}

}  // namespace runtime
