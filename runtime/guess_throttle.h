#pragma once
// Slows the guessing of a password or passphrase down across connections.
// Wrong guesses are counted per peer address and for the program as a whole:
//  - an address with free_failures or more recent failures waits before each
//    further attempt is even checked: first_delay, doubled with each further
//    failure up to max_delay, and its attempts take turns at that spacing
//    however many connections it opens;
//  - every wrong guess is answered in its turn in one queue for the whole
//    program, one refusal per answer_interval (about five a second), and
//    never sooner than min_refusal after its check.
// A right secret from an address without recent failures is checked and
// answered at once, and clears that address's record. An address's failures
// are forgotten forget_after its last one.
//
// An attempt whose turn lies more than max_delay ahead is not answered: before
// the check it waits min_refusal and is dropped unchecked, after a wrong guess
// it waits max_delay; either way its connection then ends without an answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace runtime {

// The waits of a GuessThrottle.
struct GuessLimits {
    unsigned free_failures = 3;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    std::chrono::milliseconds answer_interval{200};
    std::chrono::milliseconds min_refusal{1000};
    std::chrono::milliseconds forget_after{15 * 60 * 1000};
    // Addresses remembered at most; the stalest go first.
    std::size_t max_addresses = 65536;
};

class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Now = std::function<Time()>;
    using SleepUntil = std::function<void(Time)>;

    using Limits = GuessLimits;

    // What became of one attempt.
    enum class Verdict {
        accepted,   // the secret was right: answer at once
        refused,    // answer the refusal now
        dropped,    // end the connection without an answer
    };

    explicit GuessThrottle(Limits limits = Limits(), Now now = Clock::now,
                           SleepUntil sleep_until = default_sleep);
    GuessThrottle(const GuessThrottle&) = delete;
    GuessThrottle& operator=(const GuessThrottle&) = delete;

    // One attempt from address: waits its turn, runs check (true for a right
    // secret), and waits again before a refusal.
    Verdict attempt(const std::string& address, const std::function<bool()>& check);

    // The steps of attempt, for callers and tests that wait on their own.
    // When the attempt may be checked; nothing when it is refused unchecked.
    std::optional<Time> check_at(const std::string& address);
    // A wrong guess from address, counted; when its refusal may be answered
    // (its turn in the queue, and min_refusal from now at the earliest), or
    // nothing when the queue is too long for it. The address's next check
    // comes its delay after that answer.
    std::optional<Time> refuse_at(const std::string& address);
    // A right secret from address: its record goes.
    void accepted(const std::string& address);

    // Recent failures of address (0 once forgotten).
    unsigned failures(const std::string& address);

    // The one throttle of this program, made with limits by the first call
    // (the program's start); later calls get it as it is.
    static GuessThrottle& program(const Limits& limits = Limits());
    // Limits whose waits all pass at once.
    static Limits unthrottled();

private:
    struct Record {
        unsigned failures = 0;
        Time last_failure{};
        Time next_check{};
    };

    static void default_sleep(Time until);
    // The record of address, forgetting it first when it is stale; nullptr
    // when there is none.
    Record* find(const std::string& address, Time now);
    Record& record_of(const std::string& address, Time now);
    std::chrono::milliseconds delay_for(unsigned failures) const;
    void make_room(Time now);

    Limits limits_;
    Now now_;
    SleepUntil sleep_until_;
    std::mutex mutex_;
    std::map<std::string, Record> records_;
    Time next_refusal_{};
};

}  // namespace runtime
