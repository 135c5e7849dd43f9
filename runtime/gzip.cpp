#include "runtime/gzip.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>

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

// Reads every byte of the file; false when it cannot be opened or a read
// fails (a folder opens on Linux but fails on its first read).
bool read_all(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.clear();
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string gzip_string(const std::string& data)
{
    return filter_through(io::gzip_compressor(member_params(), copy_buffer), data.data(), data.size());
}

std::string gzip_file(const std::string& path)
{
    std::string data;
    if (!read_all(path, data))
        throw std::runtime_error("cannot read file " + path);
    return gzip_string(data);
}

std::string gunzip_string(const std::string& member)
{
    return filter_through(io::gzip_decompressor(io::zlib::default_window_bits, copy_buffer),
                          member.data(), member.size());
}

std::string read_whole_file(const std::string& path)
{
    std::string data;
    if (!read_all(path, data))
        return "";
    return data;
}
