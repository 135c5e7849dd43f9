#pragma once
// The checks and the decoding of the blocks that arrive for one file: each
// length field is held against the longest block the file can have, and
// each block becomes the file's bytes that follow the ones before it (a
// Zstandard frame is decompressed; at level 0 the block is those bytes).
// The receiving Buffer calls it from its stages; it holds no stream, so the
// same steps can be run over any bytes.

#include <cstdint>

#include <zstd.h>

#include "net/zstd_context.h"

namespace net {

class BlockReader {
public:
    // The largest length field any receiver accepts: the compression bound
    // of the largest window (64 MiB, the largest "general.buffer_size").
    static uint64_t max_wire_block();

    // A file of total_size bytes, sent at level (0: blocks are raw bytes),
    // in windows of at most max_window bytes each.
    BlockReader(uint64_t total_size, int level, uint64_t max_window);
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Throws std::runtime_error when a block of n bytes cannot belong to
    // the file; 0 (the end marker) always passes.
    void check_length(uint64_t n) const;
    // The number of file bytes the block holds, checked against the bytes
    // still due and the largest window; throws std::runtime_error when it
    // holds none or too many, or is no frame that states its size. Nothing
    // is allocated for a block before this check.
    uint64_t plain_length(const char* block, uint64_t length) const;
    // Decompresses block into out (plain bytes from plain_length) and
    // counts them as passed on; throws std::runtime_error when the frame
    // does not give exactly that many. At level 0 only counts (out unused).
    void decode(const char* block, uint64_t length, char* out, uint64_t plain);

    // File bytes decoded so far.
    uint64_t passed_on() const { return passed_on_; }
    bool compressed() const { return level_ != 0; }

private:
    // The longest block any part of a file of total_size bytes can take.
    static uint64_t file_bound(uint64_t total_size);

    const uint64_t total_size_;
    const int level_;
    const uint64_t max_window_;
    const uint64_t limit_;
    uint64_t passed_on_ = 0;
    DecompressContext context_;
};

}  // namespace net
