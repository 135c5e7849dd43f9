/*
 * Caches built task texts per row id in a least-recently-used map bounded by a byte budget, all
 * under one mutex. find hits only when the key columns match, and it moves the id to the front of
 * order_. keep replaces any entry of the id and then evicts from the back until the budget holds.
 * changes_done and forget_all advance the generation, so texts built by reads that began earlier
 * are refused.
 */
#include "console/task_text_cache.h"

#include <utility>

namespace console {

TaskTextCache::TaskTextCache(std::size_t byte_budget) : budget_(byte_budget) {}

uint64_t TaskTextCache::generation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

std::shared_ptr<const TaskTextCache::Entry> TaskTextCache::find(long long id, const std::string& agent_id,
                                                                const std::string& agent_task_id,
                                                                const std::string& modified)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto slot = slots_.find(id);
    if (slot == slots_.end())
        return nullptr;
    const Entry& entry = *slot->second.entry;
    if (entry.agent_id != agent_id || entry.agent_task_id != agent_task_id || entry.modified != modified)
        return nullptr;
    order_.splice(order_.begin(), order_, slot->second.place);
    return slot->second.entry;
}

void TaskTextCache::keep(long long id, Entry entry, uint64_t read_generation)
{
    const std::size_t size = cost(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    // Refuses an entry larger than the whole budget, which would otherwise evict every other text
    // and then itself.
    if (read_generation != generation_ || changing_.count(id) || size > budget_)
        return;
    // Subtracts a replaced entry's cost first, so bytes_ counts each id once.
    drop(id);
    order_.push_front(id);
    slots_[id] = Slot{std::make_shared<const Entry>(std::move(entry)), order_.begin()};
    bytes_ += size;
    while (bytes_ > budget_ && !order_.empty())
        drop(order_.back());
}

void TaskTextCache::mark_changing(long long id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changing_.insert(id);
    drop(id);
}

void TaskTextCache::changes_done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    changing_.clear();
    ++generation_;
}

void TaskTextCache::forget_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
    order_.clear();
    bytes_ = 0;
    ++generation_;
}

std::size_t TaskTextCache::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void TaskTextCache::drop(long long id)
{
    const auto slot = slots_.find(id);
    if (slot == slots_.end())
        return;
    bytes_ -= cost(*slot->second.entry);
    order_.erase(slot->second.place);
    slots_.erase(slot);
}

std::size_t TaskTextCache::cost(const Entry& entry)
{
    // Counts the strings plus a fixed 128 for overhead: a 1000-byte text with 30 bytes of keys
    // costs 1158.
    return (entry.text ? entry.text->size() : 0) + entry.agent_id.size() + entry.agent_task_id.size() +
           entry.modified.size() + entry.finished.size() + 128;
}

}  // namespace console
