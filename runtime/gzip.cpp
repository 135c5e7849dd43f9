#include "runtime/gzip.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <zlib.h>

#include "runtime/safe_file.h"

namespace runtime {

namespace io = boost::iostreams;

namespace {

constexpr std::streamsize copy_buffer = 4096;

// Pushes input through one filter into a string. The filter sits on an output
// chain and the chain is closed explicitly: closing is where the decompressor
// checks that the member was complete (header, body, CRC and length), so a
// cut-short member throws instead of passing as a short answer.
template <typename Filter>
std::string filter_through(const Filter& filter, const char* data, std::size_t size)
{
    std::string out;
    {
        io::filtering_ostreambuf chain;
        chain.push(filter, copy_buffer);
        chain.push(io::back_inserter(out));
        io::copy(io::array_source(data, size), chain, copy_buffer);
        chain.reset();
    }
    return out;
}

// Level 9, no name, no comment, time 0, unknown system: equal input always
// gives equal bytes.
const char member_header[] = "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\xFF";
constexpr std::size_t member_header_size = sizeof member_header - 1;
constexpr std::size_t largest_slice = std::size_t{1} << 30;   // avail_in is 32 bits wide
constexpr std::size_t largest_room = std::size_t{1} << 20;

// One raw deflate stream (level 9, 15-bit window, memory level 8, default
// strategy), reset between members instead of built for each: building one
// allocates and clears about 256 KB, far more than a short JSON answer costs
// to compress.
class Deflater {
public:
    Deflater()
    {
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib error: cannot start deflating");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Appends the raw deflate data of data to out.
    void deflate_into(const std::string& data, std::string& out)
    {
        if (deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("zlib error: cannot restart deflating");
        const std::size_t room = std::min<std::size_t>(deflateBound(&stream_, data.size()), largest_room);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        std::size_t left = data.size();
        for (int status = Z_OK; status != Z_STREAM_END;) {
            if (stream_.avail_in == 0) {
                const std::size_t slice = std::min(left, largest_slice);
                stream_.avail_in = static_cast<uInt>(slice);
                left -= slice;
            }
            status = deflate_step(out, room, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        }
    }

private:
    // One call of deflate with room more bytes at the end of out.
    int deflate_step(std::string& out, std::size_t room, int flush)
    {
        const std::size_t used = out.size();
        out.resize(used + room);
        stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream_.avail_out = static_cast<uInt>(room);
        const int status = deflate(&stream_, flush);
        out.resize(used + room - stream_.avail_out);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            throw std::runtime_error(std::string("zlib error: ") + (stream_.msg ? stream_.msg : "cannot deflate"));
        return status;
    }

    z_stream stream_{};
};

void append_le32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string gzip_string(const std::string& data)
{
    // One per thread: no lock, and none outlives its thread.
    thread_local Deflater deflater;
    std::string out(member_header, member_header_size);
    deflater.deflate_into(data, out);
    append_le32(out, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    append_le32(out, static_cast<uint32_t>(data.size()));   // the length modulo 2^32
    return out;
}

std::string gzip_file(const std::string& path, std::size_t max_bytes)
{
    UniqueFd fd = SafeFile::open(path, O_RDONLY, SafeFile::Links::follow);
    if (!fd.valid())
        throw std::runtime_error("cannot read file " + path);
    return gzip_string(SafeFile::read_capped(fd.get(), max_bytes, path));
}

std::string gunzip_string(const std::string& member)
{
    return filter_through(io::gzip_decompressor(io::zlib::default_window_bits, copy_buffer),
                          member.data(), member.size());
}

namespace {

// One zlib inflate stream for gzip members, ended on destruction.
class GzipInflater {
public:
    GzipInflater()
    {
        // 15-bit window, +16: gzip header and trailer only.
        if (inflateInit2(&stream_, 15 + 16) != Z_OK)
            throw std::runtime_error("gzip error: cannot start inflating");
    }
    ~GzipInflater() { inflateEnd(&stream_); }
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;
    z_stream* operator->() { return &stream_; }
    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
};

}  // namespace

std::string gunzip_string_limited(const std::string& member, std::size_t limit)
{
    return *gunzip_string_held(member, limit, [](std::size_t) { return true; });
}

std::size_t gzip_stated_size(const std::string& member)
{
    // Header (10 bytes), trailer: CRC-32, then ISIZE, little-endian.
    if (member.size() < 18)
        return 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < 4; ++i)
        size |= static_cast<std::size_t>(static_cast<unsigned char>(member[member.size() - 4 + i])) << (8 * i);
    return size;
}

std::optional<std::string> gunzip_string_held(const std::string& member, std::size_t limit,
                                              const InflateRoom& room)
{
    // The text grows in blocks twice the size of the last, each asked for
    // before it is taken, so that room sees all the memory it holds.
    const std::size_t first_block = std::max<std::size_t>(64u << 10, gzip_stated_size(member));
    if (member.empty())
        throw std::runtime_error("gzip error: no data");
    GzipInflater inflater;
    inflater->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    std::size_t consumed = 0;
    std::string out;
    char chunk[16384];
    for (;;) {
        // avail_in is 32 bits wide: feed larger input in slices.
        if (inflater->avail_in == 0) {
            const std::size_t slice = std::min<std::size_t>(member.size() - consumed, 1u << 30);
            inflater->avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        inflater->next_out = reinterpret_cast<Bytef*>(chunk);
        inflater->avail_out = sizeof chunk;
        const int status = inflate(inflater.get(), Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - inflater->avail_out;
        if (produced > limit - out.size())
            throw std::runtime_error("gzip error: inflated data larger than " +
                                     std::to_string(limit) + " bytes");
        if (produced > out.capacity() - out.size()) {
            const std::size_t block =
                std::min(limit, std::max({out.capacity() * 2, out.size() + produced, first_block}));
            if (!room(block))
                return std::nullopt;
            out.reserve(block);
        }
        out.append(chunk, produced);
        if (status == Z_STREAM_END) {
            const bool more = inflater->avail_in > 0 || consumed < member.size();
            if (!more)
                return out;
            // The next member follows directly.
            if (inflateReset(inflater.get()) != Z_OK)
                throw std::runtime_error("gzip error: cannot restart inflating");
            continue;
        }
        if (status == Z_BUF_ERROR && inflater->avail_in == 0 && consumed == member.size())
            throw std::runtime_error("gzip error: data cut short");
        if (status != Z_OK && status != Z_BUF_ERROR)
            throw std::runtime_error(std::string("gzip error: ") +
                                     (inflater->msg ? inflater->msg : "damaged data"));
    }
}

}  // namespace runtime
