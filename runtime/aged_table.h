#pragma once
// A table of records by name, each with the time it was last touched, kept
// in that order as well: looking a record up, touching it and pushing out
// the stalest when the table is full all cost a logarithm of its size,
// never a walk over all of it.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace runtime {

template <class Value>
class AgedTable {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit AgedTable(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // The record of name, or nullptr; a record last touched at or before
    // stale_at is dropped first.
    Value* find(const std::string& name, Time stale_at)
    {
        const auto it = entries_.find(name);
        if (it == entries_.end())
            return nullptr;
        if (it->second.age->first <= stale_at) {
            erase(it);
            return nullptr;
        }
        return &it->second.value;
    }

    // The record of name touched at `at`: made (empty) when there is none,
    // after the records last touched at or before stale_at and then, while
    // the table is full, the stalest ones have gone.
    Value& touch(const std::string& name, Time at, Time stale_at)
    {
        auto it = entries_.find(name);
        if (it == entries_.end()) {
            drop_stale(stale_at);
            while (entries_.size() >= capacity_)
                erase(entries_.find(by_age_.begin()->second));
            it = entries_.emplace(name, Entry{}).first;
        } else {
            by_age_.erase(it->second.age);
        }
        it->second.age = by_age_.emplace(at, name);
        return it->second.value;
    }

    void erase(const std::string& name)
    {
        const auto it = entries_.find(name);
        if (it != entries_.end())
            erase(it);
    }

    std::size_t size() const { return entries_.size(); }

private:
    using Ages = std::multimap<Time, std::string>;
    struct Entry {
        Value value{};
        typename Ages::iterator age;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    void erase(typename Entries::iterator it)
    {
        by_age_.erase(it->second.age);
        entries_.erase(it);
    }

    void drop_stale(Time stale_at)
    {
        while (!by_age_.empty() && by_age_.begin()->first <= stale_at)
            erase(entries_.find(by_age_.begin()->second));
    }

    std::size_t capacity_;
    Entries entries_;
    Ages by_age_;
};

}  // namespace runtime
