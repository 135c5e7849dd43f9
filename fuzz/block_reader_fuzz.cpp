// The receiving side of a zovnet file transfer fed arbitrary wire bytes:
// length fields of any size, blocks that are or are not Zstandard frames,
// end markers anywhere. The input starts with the file's announced size
// (4 bytes, little-endian, at most 1 MiB here) and one byte whose low bit
// is the level flag (compressed or raw) and whose next three bits choose the
// largest window (4 KiB to 512 KiB); the rest is the stream. The block
// reader must never crash, never hand on more bytes than the file has or a
// window can hold, never let a length past its bound through, and its count
// of bytes passed on must be exactly the sum of the blocks it decoded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "net/block_reader.h"

namespace {

constexpr uint64_t max_file = 1 << 20;

class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool take(void* out, std::size_t n)
    {
        if (size_ - pos_ < n)
            return false;
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool take_length(uint64_t* n)
    {
        unsigned char field[8];
        if (!take(field, sizeof field))
            return false;
        *n = 0;
        for (int i = 0; i < 8; ++i)
            *n |= static_cast<uint64_t>(field[i]) << (8 * i);
        return true;
    }
    std::size_t left() const { return size_ - pos_; }
    const uint8_t* here() const { return data_ + pos_; }
    void skip(std::size_t n) { pos_ += n; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Input in(data, size);
    unsigned char head[5];
    if (!in.take(head, sizeof head))
        return 0;
    const uint64_t total = (head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint64_t>(head[3]) << 24) % (max_file + 1);
    const int level = head[4] & 1;

    const uint64_t window = uint64_t{4096} << ((head[4] >> 1) & 7);
    net::BlockReader reader(total, level, window);
    uint64_t decoded = 0;
    std::vector<char> plain;
    for (;;) {
        uint64_t n = 0;
        if (!in.take_length(&n))
            return 0;   // the connection ended without an end marker
        if (n == 0)
            break;      // the end marker
        try {
            reader.check_length(n);
        } catch (const std::runtime_error&) {
            return 0;
        }
        // What passed the bound can be allocated: it is never above the
        // compression bound of the announced file.
        if (n > total + total / 128 + 524)
            __builtin_trap();
        if (in.left() < n)
            return 0;   // the connection ended inside a block
        const char* block = reinterpret_cast<const char*>(in.here());
        in.skip(n);
        try {
            const uint64_t length = reader.plain_length(block, n);
            if (length == 0 || length > total - decoded || length > window)
                __builtin_trap();
            plain.resize(reader.compressed() ? length : 0);
            reader.decode(block, n, plain.data(), length);
            decoded += length;
        } catch (const std::runtime_error&) {
            return 0;   // the transfer is aborted with that text
        }
        if (reader.passed_on() != decoded || decoded > total)
            __builtin_trap();
    }
    if (reader.passed_on() != decoded || decoded > total)
        __builtin_trap();
    return 0;
}
