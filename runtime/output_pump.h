#pragma once
// The output of one child between the pipe and its consumer: what is read
// goes into buffers of chunk_size bytes, and at most max_chunks full buffers
// are held. While that many wait, the reader stops reading the pipe
// (wait_for_room), so a child that writes faster than its consumer takes
// blocks on its full pipe instead of growing this process.
//
// Buffers come from a small pool that a chunk hands its buffer back to when
// it is destroyed, so a steady stream does not fault in fresh memory for
// every chunk.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace runtime {

class ChunkPool;

// Deleter of a chunk's buffer: back to its pool, or delete[] without one.
struct ChunkRelease {
    std::shared_ptr<ChunkPool> pool;
    void operator()(char* p) const noexcept;
};

using ChunkBuffer = std::unique_ptr<char[], ChunkRelease>;

// A part of the captured output: the first `length` bytes of `data` are valid.
// The chunk owns its buffer and frees it when it is destroyed.
struct OutputChunk {
    ChunkBuffer data;
    uint64_t length = 0;

    std::string_view view() const { return {data.get(), static_cast<std::size_t>(length)}; }
    std::string str() const { return std::string(view()); }
};

class OutputPump {
public:
    // The number of full chunks held for chunk_size: about 4 MiB of them,
    // at least 4 and at most 64.
    static std::size_t default_max_chunks(uint64_t chunk_size);

    // Throws std::invalid_argument for a chunk_size of 0 or a max_chunks of 0.
    OutputPump(uint64_t chunk_size, std::size_t max_chunks);
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    // Reader side (one thread).
    // Waits while max_chunks full chunks are held; false once closed.
    bool wait_for_room();
    // One read of fd into the current buffer, at most limit bytes: read's
    // result (errno kept for a failure). Bytes read after close() are dropped.
    ssize_t read_from(int fd, uint64_t limit);
    // Room left in the current buffer.
    uint64_t room();
    // The consumer has gone: what is held is dropped, nothing more is kept,
    // and a wait_for_room returns false.
    void close();
    bool closed();

    // Consumer side.
    // The oldest full chunk when one is held, otherwise what the current
    // buffer holds (length 0 when nothing waits). Makes room for the reader.
    OutputChunk pop();
    // Held full chunks, plus 1 when the current buffer holds bytes.
    uint64_t has_data();
    // Everything held, as one text; nothing is removed.
    std::string output();
    // Bytes read so far.
    uint64_t bytes_read();

    const uint64_t chunk_size;
    const std::size_t max_chunks;

private:
    ChunkBuffer new_buffer();

    std::mutex mutex_;
    std::condition_variable room_;
    std::shared_ptr<ChunkPool> pool_;
    std::deque<OutputChunk> chunks_;
    ChunkBuffer current_;
    uint64_t fill_ = 0;
    uint64_t total_bytes_ = 0;
    bool closed_ = false;
};

}  // namespace runtime
