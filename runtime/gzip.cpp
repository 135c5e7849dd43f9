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
// chain and the chain is closed explicitly: closing is where the compressor
// writes its footer and where the decompressor checks that the member was
// complete (header, body, CRC and length), so a cut-short member throws
// instead of passing as a short answer.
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

io::gzip_params member_params()
{
    // Level 9, 15-bit window, memory level 8, default strategy; no name, no
    // comment and time 0, so equal input always gives equal bytes.
    io::gzip_params params(io::gzip::best_compression);
    params.window_bits = 15;
    params.mem_level = 8;
    params.strategy = io::zlib::default_strategy;
    params.file_name = "";
    params.comment = "";
    params.mtime = 0;
    return params;
}

}  // namespace

std::string gzip_string(const std::string& data)
{
    return filter_through(io::gzip_compressor(member_params(), copy_buffer), data.data(), data.size());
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
