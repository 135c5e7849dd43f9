/*
 * Implements BlockReader's checks and decoding. The constructor fixes limit_ as the smallest of
 * three bounds, and check_length holds each length field to it. plain_length reads how many file
 * bytes a block will yield before anything is allocated for them. decode then produces those bytes
 * and advances passed_on_, so the plain figure from plain_length must be passed to decode for the
 * same block.
 */
#include "net/block_reader.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "net/net_config.h"

namespace net {

uint64_t BlockReader::max_wire_block()
{
    return ZSTD_compressBound(NetConfig::max_buffer_size);
}

// Worked number: a file of 1,280,000 bytes gives 1,280,000 + 10,000 + 524 = 1,290,524 bytes.
uint64_t BlockReader::file_bound(uint64_t total_size)
{
    // The file's bytes with the worst overhead of Zstandard's frames.
    return total_size + total_size / 128 + 524;
}

// For a file of a few kilobytes the file bound is the smallest of the three, so a length field far
// beyond the file fails at once.
BlockReader::BlockReader(uint64_t total_size, int level, uint64_t max_window)
    : total_size_(total_size),
      level_(level),
      max_window_(max_window),
      limit_(std::min({file_bound(total_size), max_wire_block(),
                       static_cast<uint64_t>(ZSTD_compressBound(max_window))}))
{
    // Blocks are raw bytes at level 0, so no decompression context is made.
    if (level_ == 0)
        return;
    context_ = new_decompress_context();
    if (!context_)
        throw std::runtime_error("compress error: no decompression context");
}

void BlockReader::check_length(uint64_t n) const
{
    if (n <= limit_)
        return;
    // The message names the bound that is the limit here.
    const std::string block = "block of " + std::to_string(n) + " bytes is longer than ";
    // When two bounds are equal, the earlier test names the limit.
    if (limit_ == file_bound(total_size_))
        throw std::runtime_error(block + "any block of a file of " + std::to_string(total_size_) + " bytes (" +
                                 std::to_string(limit_) + " bytes)");
    if (limit_ == max_wire_block())
        throw std::runtime_error(block + "the largest block any sender may use (" + std::to_string(limit_) +
                                 " bytes, for a general.buffer_size of " +
                                 std::to_string(NetConfig::max_buffer_size) + ")");
    throw std::runtime_error(block + "the largest block of a window of " + std::to_string(max_window_) +
                             " bytes (" + std::to_string(limit_) + " bytes)");
}

uint64_t BlockReader::plain_length(const char* block, uint64_t length) const
{
    // Example: a 100 MiB file with 99 MiB passed on and a 64 MiB window has due = left = 1 MiB, so
    // a 2 MiB raw block fails the first check.
    const uint64_t due = total_size_ - passed_on_;
    const uint64_t left = std::min(due, max_window_);
    if (level_ == 0) {
        if (length > due)
            throw std::runtime_error("block ends at byte " + std::to_string(passed_on_ + length) +
                                     ", beyond the file's " + std::to_string(total_size_));
        if (length > left)
            throw std::runtime_error("block of " + std::to_string(length) + " bytes is larger than the window of " +
                                     std::to_string(max_window_) + " bytes");
        return length;
    }
    const unsigned long long stated = ZSTD_getFrameContentSize(block, length);
    // An unknown size leaves nothing to size the output by, and a size of zero would move the file
    // forward by nothing.
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || stated == 0)
        throw std::runtime_error("compress error: block is no frame that states its size");
    if (stated > due)
        throw std::runtime_error("compress error: frame of " + std::to_string(stated) + " bytes, but " +
                                 std::to_string(due) + " are due");
    if (stated > left)
        throw std::runtime_error("compress error: frame of " + std::to_string(stated) +
                                 " bytes is larger than the window of " + std::to_string(max_window_) + " bytes");
    return stated;
}

void BlockReader::decode(const char* block, uint64_t length, char* out, uint64_t plain)
{
    if (level_ != 0) {
        const std::size_t size = ZSTD_decompressDCtx(context_.get(), out, plain, block, length);
        if (ZSTD_isError(size) || size != plain)
            throw std::runtime_error(std::string("compress error: ") +
                                     (ZSTD_isError(size) ? ZSTD_getErrorName(size) : "frame shorter than stated"));
    }
    // The count grows at both levels, so the next plain_length sees the right bytes due at level 0
    // too.
    passed_on_ += plain;
}

}  // namespace net
