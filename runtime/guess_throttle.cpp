#include "runtime/guess_throttle.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace runtime {

GuessThrottle::GuessThrottle(Limits limits, Now now, SleepUntil sleep_until)
    : limits_(limits), now_(std::move(now)), sleep_until_(std::move(sleep_until))
{
}

void GuessThrottle::default_sleep(Time until)
{
    std::this_thread::sleep_until(until);
}

GuessThrottle& GuessThrottle::program(const Limits& limits)
{
    static GuessThrottle throttle(limits);
    return throttle;
}

GuessThrottle::Limits GuessThrottle::unthrottled()
{
    Limits limits;
    limits.first_delay = std::chrono::milliseconds(0);
    limits.answer_interval = std::chrono::milliseconds(0);
    limits.min_refusal = std::chrono::milliseconds(0);
    return limits;
}

GuessThrottle::Verdict GuessThrottle::attempt(const std::string& address, const std::function<bool()>& check)
{
    const std::optional<Time> turn = check_at(address);
    if (!turn) {
        sleep_until_(now_() + limits_.min_refusal);
        return Verdict::dropped;
    }
    sleep_until_(*turn);
    const Time checked = now_();
    if (check()) {
        accepted(address);
        return Verdict::accepted;
    }
    const std::optional<Time> answer = refuse_at(address);
    if (!answer) {
        sleep_until_(checked + std::max(limits_.min_refusal, limits_.max_delay));
        return Verdict::dropped;
    }
    sleep_until_(*answer);
    return Verdict::refused;
}

std::chrono::milliseconds GuessThrottle::delay_for(unsigned failures) const
{
    if (failures < limits_.free_failures)
        return std::chrono::milliseconds(0);
    auto delay = limits_.first_delay;
    for (unsigned n = limits_.free_failures; n < failures && delay < limits_.max_delay; ++n)
        delay *= 2;
    return std::min(delay, limits_.max_delay);
}

GuessThrottle::Record* GuessThrottle::find(const std::string& address, Time now)
{
    const auto it = records_.find(address);
    if (it == records_.end())
        return nullptr;
    if (now - it->second.last_failure >= limits_.forget_after) {
        records_.erase(it);
        return nullptr;
    }
    return &it->second;
}

void GuessThrottle::make_room(Time now)
{
    if (records_.size() < limits_.max_addresses)
        return;
    auto stalest = records_.end();
    for (auto it = records_.begin(); it != records_.end();) {
        if (now - it->second.last_failure >= limits_.forget_after) {
            it = records_.erase(it);
            continue;
        }
        if (stalest == records_.end() || it->second.last_failure < stalest->second.last_failure)
            stalest = it;
        ++it;
    }
    if (records_.size() >= limits_.max_addresses && stalest != records_.end())
        records_.erase(stalest);
}

GuessThrottle::Record& GuessThrottle::record_of(const std::string& address, Time now)
{
    if (Record* known = find(address, now))
        return *known;
    make_room(now);
    return records_[address];
}

std::optional<GuessThrottle::Time> GuessThrottle::check_at(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    Record* record = find(address, now);
    if (record == nullptr || record->failures < limits_.free_failures)
        return now;
    const Time turn = std::max(now, record->next_check);
    if (turn - now > limits_.max_delay)
        return std::nullopt;
    record->next_check = turn + delay_for(record->failures);
    return turn;
}

std::optional<GuessThrottle::Time> GuessThrottle::refuse_at(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Time now = now_();
    Record& record = record_of(address, now);
    ++record.failures;
    record.last_failure = now;
    const Time turn = std::max(now, next_refusal_);
    const bool too_late = turn - now > limits_.max_delay;
    if (!too_late)
        next_refusal_ = turn + limits_.answer_interval;
    const Time answer = too_late ? now + limits_.max_delay : std::max(turn, now + limits_.min_refusal);
    // The address's next check waits from the moment it has its answer, so
    // that one client after another feels every doubling.
    if (record.failures >= limits_.free_failures)
        record.next_check = std::max(record.next_check, answer + delay_for(record.failures));
    if (too_late)
        return std::nullopt;
    return answer;
}

void GuessThrottle::accepted(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(address);
}

unsigned GuessThrottle::failures(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Record* record = find(address, now_());
    return record == nullptr ? 0 : record->failures;
}

}  // namespace runtime
