#pragma once
// Rations the checking of passwords and passphrases across connections and
// addresses, so that guessing a secret stays slow however many addresses
// and connections guess at once. Peers are counted by address, IPv6 ones by
// their /64 (see group_of).
//  - The program's pace: a secret from an address that has not shown the
//    right one lately waits its turn before it is even checked. The first
//    check_burst turns come at once, then one per check_interval (about five
//    a second); a right secret gives its turn back, so what sets the pace
//    is the wrong answers of the last moments.
//  - The fast lane: an address that showed the right secret (or a session
//    it got with one) within known_for is checked at once, without a turn,
//    while it has fewer than free_failures failures since. At most
//    max_known addresses are kept there, the stalest going first.
//  - An address with free_failures or more recent failures also keeps its
//    own spacing: its next check comes first_delay after its last answer,
//    doubled with each further failure up to max_delay, however many
//    connections it opens.
//  - A wrong secret is answered min_refusal after its check at the earliest.
//  - A secret whose turn lies more than max_delay ahead (or, for one that
//    may not wait, any time ahead) is refused at once, unchecked.
// An address's failures are forgotten forget_after its last one; at most
// max_addresses are kept, the stalest going first. An address whose record
// went is a stranger again, whose checks take the program's turns.
//
// The throttle only says when; the waiting is the caller's (a timer on the
// event loop before the connection gets a thread, see
// transport::Connection).

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/aged_table.h"

namespace runtime {

class ObjectRegistry;

// The waits of a GuessThrottle.
struct GuessLimits {
    unsigned free_failures = 3;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    std::chrono::milliseconds check_interval{200};
    unsigned check_burst = 3;
    std::chrono::milliseconds min_refusal{1000};
    std::chrono::milliseconds forget_after{15 * 60 * 1000};
    // Addresses whose failures are remembered at most.
    std::size_t max_addresses = 65536;
    std::chrono::hours known_for{7 * 24};
    std::size_t max_known = 1024;
};

class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Now = std::function<Time()>;
    // The steady-clock moment at which the throttle's clock shows a time
    // (timers and sleeps run on the steady clock).
    using SteadyAt = std::function<Clock::time_point(Time)>;

    using Limits = GuessLimits;

    // The name under which a program (or a test) may place the throttle its
    // connections use in the ObjectRegistry.
    static constexpr const char* registry_name = "GuessThrottle";

    // When a secret may be checked.
    struct Turn {
        Time at{};
        // Its turn lay too far ahead: refused unchecked.
        bool refused = false;
        // It took one of the program's turns.
        bool paced = false;
    };

    explicit GuessThrottle(Limits limits = Limits(), Now now = Clock::now,
                           SteadyAt steady_at = [](Time t) { return t; });
    GuessThrottle(const GuessThrottle&) = delete;
    GuessThrottle& operator=(const GuessThrottle&) = delete;

    // A secret has come from address: its turn, taken (the address's and the
    // program's next turns come after it) unless it is refused. A turn more
    // than longest_wait ahead is refused.
    Turn take_turn(const std::string& address, std::chrono::milliseconds longest_wait);
    // The longest a secret may wait for its turn.
    std::chrono::milliseconds max_delay() const { return limits_.max_delay; }

    // The secret checked at turn was right: the address's failures go, it
    // joins the fast lane, and a turn of the program's comes back.
    void accepted(const std::string& address, const Turn& turn);
    // The secret checked at turn was wrong: counted; when its refusal may be
    // answered.
    Time refused(const std::string& address, const Turn& turn);
    // The peer at address has shown who it is some other way (a valid
    // session): it joins, or stays in, the fast lane.
    void known(const std::string& address);

    // Recent failures of address (0 once forgotten).
    unsigned failures(const std::string& address);
    // True while address is in the fast lane.
    bool in_fast_lane(const std::string& address);

    // When a secret from a stranger that came now would be checked.
    Time paced_turn();

    Time now() const { return now_(); }
    Clock::time_point steady_at(Time t) const { return steady_at_(t); }
    // Sleeps until the throttle's clock shows t.
    void wait_until(Time t) const;

    // What the throttle counts an address under: an IPv4 address (also one
    // written as IPv4-mapped IPv6) as itself, an IPv6 address as its /64
    // ("2001:db8:1:2::/64"); any other text as it is.
    static std::string group_of(const std::string& address);

    // The one throttle of this program, made with limits by the first call
    // (the program's start); later calls get it as it is.
    static GuessThrottle& program(const Limits& limits = Limits());
    // The throttle placed in registry under registry_name, else program().
    static GuessThrottle& of(const ObjectRegistry& registry, const Limits& limits = Limits());
    // Limits whose waits all pass at once.
    static Limits unthrottled();

private:
    struct Record {
        unsigned failures = 0;
        Time next_check{};
    };
    struct Proof {};

    std::chrono::milliseconds delay_for(unsigned failures) const;
    // The earliest the program's next turn may come: its pace less the
    // burst.
    Time burst_start() const;
    Record* record_of(const std::string& group, Time now);
    bool fast(const std::string& group, const Record* record, Time now);

    Limits limits_;
    Now now_;
    SteadyAt steady_at_;
    std::mutex mutex_;
    AgedTable<Record> records_;
    AgedTable<Proof> known_;
    // The program's pace: the moment its next turn would come with no
    // burst left.
    Time pace_{};
};

}  // namespace runtime
