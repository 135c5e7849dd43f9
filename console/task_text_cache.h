#pragma once
// The answer text of stored tasks, kept between polls: a task's element of
// the "get-task-updates" answer is built from its row once per change of the
// row, not on every poll of every browser.
//
// Polls read rows on a connection of their own while pushes write on
// another, so a text is only kept when no write to its row can have been
// missed by the read that built it:
//  - a writer marks each row it changes before committing (mark_changing),
//    which drops its text and refuses texts for it, and clears the marks
//    after the commit (changes_done), which also ends every read that began
//    before (the generation moves on);
//  - a reader takes the generation before its read begins and offers what it
//    built with it (keep); the text is kept only when the generation is the
//    same and the row is not being changed.
// A kept text is used only for a row whose key columns (agent, agent task,
// modified) are the ones it was built from. Least recently used texts go
// first when the byte budget is spent.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace console {

class TaskTextCache {
public:
    struct Entry {
        std::string agent_id;
        std::string agent_task_id;
        std::string modified;
        std::string finished;  // the record's "finished" ("null" when absent)
        std::shared_ptr<const std::string> text;
    };

    explicit TaskTextCache(std::size_t byte_budget);

    uint64_t generation() const;
    // The kept entry of task id when its key columns are these; null else.
    std::shared_ptr<const Entry> find(long long id, const std::string& agent_id, const std::string& agent_task_id,
                                      const std::string& modified);
    void keep(long long id, Entry entry, uint64_t read_generation);

    void mark_changing(long long id);
    void changes_done();
    // Every text dropped (the table was emptied or made anew).
    void forget_all();

    std::size_t bytes() const;

private:
    using Order = std::list<long long>;
    struct Slot {
        std::shared_ptr<const Entry> entry;
        Order::iterator place;
    };

    void drop(long long id);
    static std::size_t cost(const Entry& entry);

    mutable std::mutex mutex_;
    std::size_t budget_;
    std::size_t bytes_ = 0;
    uint64_t generation_ = 0;
    std::unordered_map<long long, Slot> slots_;
    Order order_;  // most recently used first
    std::unordered_set<long long> changing_;
};

}  // namespace console
