/*
 * Holds a child's pipe output in fixed-size chunks under one mutex. read_from fills current_ and
 * queues it once it is full. pop hands the consumer the oldest queued chunk, or the partial
 * current buffer, and wakes a reader blocked in wait_for_room. close drops whatever is held.
 * Buffers are recycled through a ChunkPool that every buffer's deleter shares.
 */
#include "runtime/output_pump.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace runtime {

// Keeps up to keep freed buffers of size bytes for reuse; take prefers a kept buffer, and give
// drops a buffer once keep are already held.
class ChunkPool {
public:
    ChunkPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) { free_.reserve(keep_); }
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    std::unique_ptr<char[]> take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<char[]> p = std::move(free_.back());
                free_.pop_back();
                return p;
            }
        }
        // Not zeroed: a chunk's bytes are read only once the pipe filled them.
        return std::unique_ptr<char[]>(new char[size_]);
    }

    void give(std::unique_ptr<char[]> p) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < keep_)
            free_.push_back(std::move(p));   // never reallocates: reserved
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
    const std::size_t size_;
    const std::size_t keep_;
};

void ChunkRelease::operator()(char* p) const noexcept
{
    // Owning p first means the buffer is freed with delete[] whenever there is no pool or the pool
    // is already full.
    std::unique_ptr<char[]> owned(p);
    if (owned && pool)
        pool->give(std::move(owned));
}

std::size_t OutputPump::default_max_chunks(uint64_t chunk_size)
{
    // For example, 64 KiB chunks give 4 MiB / 64 KiB = 64, 1 MiB chunks give 4, and 4 KiB chunks
    // give 1024, clamped to 64; a chunk_size of 0 divides by 1.
    return static_cast<std::size_t>(std::clamp<uint64_t>((4u << 20) / std::max<uint64_t>(chunk_size, 1), 4, 64));
}

OutputPump::OutputPump(uint64_t size, std::size_t max) : chunk_size(size), max_chunks(max)
{
    if (chunk_size == 0)
        throw std::invalid_argument("Runner: chunk_size must be at least 1 byte");
    if (chunk_size > std::numeric_limits<std::size_t>::max() / 2)
        throw std::invalid_argument("Runner: chunk_size too large");
    if (max_chunks == 0)
        throw std::invalid_argument("Runner: at least one chunk must be held");
    // The held chunks, the current one and one being handed back.
    pool_ = std::make_shared<ChunkPool>(static_cast<std::size_t>(chunk_size), max_chunks + 2);
    current_ = new_buffer();
}

ChunkBuffer OutputPump::new_buffer()
{
    return ChunkBuffer(pool_->take().release(), ChunkRelease{pool_});
}

bool OutputPump::wait_for_room()
{
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return closed_ || chunks_.size() < max_chunks; });
    return !closed_;
}

uint64_t OutputPump::room()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunk_size - fill_;
}

ssize_t OutputPump::read_from(int fd, uint64_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Capped by SSIZE_MAX because read's result must fit ssize_t; with chunk_size 4096, fill_ 1000
    // and limit 8192, up to 3096 bytes are read.
    const uint64_t room = std::min<uint64_t>({chunk_size - fill_, limit, static_cast<uint64_t>(SSIZE_MAX)});
    const ssize_t n = ::read(fd, current_.get() + fill_, static_cast<std::size_t>(room));
    // An error, end of file, or bytes read after close leave fill_ and total_bytes_ unchanged.
    if (n <= 0 || closed_)
        return n;
    fill_ += static_cast<uint64_t>(n);
    total_bytes_ += static_cast<uint64_t>(n);
    if (fill_ == chunk_size) {
        ChunkBuffer fresh = new_buffer();
        chunks_.emplace_back();
        chunks_.back().data = std::move(current_);
        chunks_.back().length = fill_;
        current_ = std::move(fresh);
        fill_ = 0;
    }
    return n;
}

void OutputPump::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Clearing hands every held buffer back to the pool through its deleter; current_ stays for
    // reuse, with fill_ reset.
    chunks_.clear();
    fill_ = 0;
    room_.notify_all();
}

bool OutputPump::closed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

OutputChunk OutputPump::pop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    OutputChunk chunk;
    if (!chunks_.empty()) {
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        // Wakes a reader waiting in wait_for_room, since one fewer full chunk is now held.
        room_.notify_all();
        return chunk;
    }
    if (fill_ == 0)
        return chunk;
    // No full chunk is held, so the partial buffer is handed over and replaced rather than waiting
    // for it to fill.
    ChunkBuffer fresh = new_buffer();
    chunk.data = std::move(current_);
    chunk.length = fill_;
    current_ = std::move(fresh);
    fill_ = 0;
    return chunk;
}

uint64_t OutputPump::has_data()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size() + (fill_ != 0 ? 1 : 0);
}

std::string OutputPump::output()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    std::size_t size = fill_;
    for (const OutputChunk& c : chunks_)
        size += c.length;
    text.reserve(size);
    for (const OutputChunk& c : chunks_)
        text.append(c.data.get(), c.length);
    text.append(current_.get(), fill_);
    return text;
}

uint64_t OutputPump::bytes_read()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return total_bytes_;
}

}  // namespace runtime
