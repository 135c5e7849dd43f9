#pragma once
// One budget of memory for all request bodies that a program holds at a
// time. A connection asks for room before it reads a body; a body that does
// not fit waits a little for room and is otherwise refused, so that many
// large bodies at once cannot take the program's memory. Small bodies (up to
// small_body bytes) are always let in: what they hold together is bounded by
// the connection caps, and a login must get through a flood of large ones.
//
// The budget has shares, so that no one sender can hold it: agents' task
// pushes draw on half of it, which nothing else may take, and everything
// else on the other half, of which one address, and one session, may hold
// an eighth of the whole budget at most. A body is counted at what holding
// it costs: the connection reads it into one buffer, which then becomes its
// largest form field (see HttpFraming), so the count is its length.
//
// The program's budget also makes the C library hand large blocks back to
// the system when they are freed, so that memory goes back to idle once the
// bodies are gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace https {

class BodyBudget {
public:
    static constexpr uint64_t small_body = 64ull << 10;

    // What a body asks for, and whom it is counted against.
    struct Claim {
        uint64_t bytes = 0;
        // The sender's address.
        std::string address;
        // The sender's signed-in session; "" for none.
        std::string session;
        // An agent's task push: it draws on the agents' share only.
        bool agent_push = false;
    };

    // Room held for one body; given back when destroyed.
    class Grant {
    public:
        Grant() = default;
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        ~Grant() { release(); }
        uint64_t bytes() const { return claim_.bytes; }

    private:
        friend class BodyBudget;
        Grant(BodyBudget* budget, Claim claim) : budget_(budget), claim_(std::move(claim)) {}
        void release();
        BodyBudget* budget_ = nullptr;
        Claim claim_;
    };

    BodyBudget(uint64_t total, std::chrono::milliseconds wait);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Room for the claim's body, waiting up to the budget's wait for it;
    // false (grant untouched) when there is none by then. A body larger than
    // its share (or than an eighth of the budget, when it is not an agent's
    // push) never fits and is refused at once.
    bool reserve(const Claim& claim, Grant& grant);
    // Widens grant, which holds room for claim (or none), to bytes in all:
    // what a request keeps in memory besides its body (a push's inflated
    // text, say) is held in the same shares as its body, and nothing can
    // hold more than the budget. Waits up to the budget's wait for the room
    // still wanted; false (grant untouched) when there is none by then. Up
    // to small_body bytes need no room.
    bool widen(const Claim& claim, Grant& grant, uint64_t bytes);
    // Bytes held by the bodies in flight.
    uint64_t in_use() const;

    // The share of agents' pushes and of everything else; the most that one
    // address or one session may hold of the latter.
    uint64_t agents_share() const { return total_ / 2; }
    uint64_t others_share() const { return total_ - agents_share(); }
    uint64_t sender_share() const { return total_ / 8; }

    // The budget of this program, made with total and wait by the first call
    // (later calls get it as it is).
    static BodyBudget& program(uint64_t total, std::chrono::milliseconds wait);

private:
    // Whether the claim could ever fit, and whether it fits now.
    bool may_fit(const Claim& claim) const;
    bool fits(const Claim& claim) const;
    static bool same_sender(const Claim& a, const Claim& b);
    void take(const Claim& claim);
    void give_back(const Claim& claim);
    static void count(std::map<std::string, uint64_t>& held, const std::string& key, uint64_t bytes, bool add);
    static uint64_t held_by(const std::map<std::string, uint64_t>& held, const std::string& key);

    const uint64_t total_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    uint64_t agents_in_use_ = 0;
    uint64_t others_in_use_ = 0;
    std::map<std::string, uint64_t> by_address_;
    std::map<std::string, uint64_t> by_session_;
};

}  // namespace https
