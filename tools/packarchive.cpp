// Packs files into one resource archive (the byte layout that MemFile reads).
//
//   packarchive OUT_FILE DIR
//       every regular file under DIR, recursively, named "/" + its path
//       relative to DIR with "/" between folders, in sorted name order;
//   packarchive OUT_FILE --entry NAME=FILE [--entry NAME=FILE ...]
//       the named entries, in the order given (the certificate archive:
//       /ca, /cert and /prikey).
//
// The archive may hold a private key, so it is written readable by its owner
// only: a temporary file made with mode 0600 beside OUT_FILE, renamed over
// OUT_FILE once complete. Any error prints a message and exits with 1.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/gzip.h"

namespace fs = std::filesystem;

namespace {

// The largest file packed into an archive.
constexpr std::size_t max_entry_bytes = 256u << 20;

struct Entry {
    std::string name;
    std::string path;
};

void put_u64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string read_entry(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("not a regular file: " + path);
    // gzip_file throws when the file cannot be read, rather than packing "".
    return runtime::gzip_file(path, max_entry_bytes);
}

// Directory gzip member, then every entry's member back to back.
std::string pack(const std::vector<Entry>& entries)
{
    std::string directory;
    std::string data;
    for (const Entry& entry : entries) {
        const std::string member = read_entry(entry.path);
        put_u64(directory, entry.name.size());
        put_u64(directory, member.size());
        put_u64(directory, data.size());
        directory += entry.name;
        data += member;
    }
    const std::string packed_directory = runtime::gzip_string(directory);
    std::string archive;
    archive.reserve(8 + packed_directory.size() + data.size());
    put_u64(archive, packed_directory.size());
    archive += packed_directory;
    archive += data;
    return archive;
}

std::vector<Entry> entries_of_folder(const std::string& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw std::runtime_error("not a folder: " + dir);
    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file())
            continue;
        const std::string relative = fs::relative(it->path(), dir).generic_string();
        entries.push_back({"/" + relative, it->path().string()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

std::vector<Entry> named_entries(int argc, char** argv)
{
    std::vector<Entry> entries;
    std::set<std::string> names;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) != "--entry" || i + 1 >= argc)
            throw std::runtime_error("expected --entry NAME=FILE, got: " + std::string(argv[i]));
        const std::string spec = argv[++i];
        const auto eq = spec.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
            throw std::runtime_error("expected NAME=FILE, got: " + spec);
        Entry entry{spec.substr(0, eq), spec.substr(eq + 1)};
        if (entry.name[0] != '/')
            throw std::runtime_error("entry name must begin with /: " + entry.name);
        if (!names.insert(entry.name).second)
            throw std::runtime_error("entry named twice: " + entry.name);
        entries.push_back(entry);
    }
    if (entries.empty())
        throw std::runtime_error("no --entry given");
    return entries;
}

void write_all(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes through a 0600 temporary file in the same folder and renames it, so
// OUT_FILE is never seen half-written nor with wider permissions.
void write_private(const std::string& out_file, const std::string& content)
{
    std::string temp = out_file + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create " + temp + ": " + std::strerror(errno));
    std::string error;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        error = std::string("chmod failed: ") + std::strerror(errno);
    if (error.empty()) {
        try {
            write_all(fd, content);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (error.empty() && ::fsync(fd) != 0)
        error = std::string("fsync failed: ") + std::strerror(errno);
    if (::close(fd) != 0 && error.empty())
        error = std::string("close failed: ") + std::strerror(errno);
    if (!error.empty()) {
        ::unlink(temp.c_str());
        throw std::runtime_error(error);
    }
    if (::rename(temp.c_str(), out_file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot rename to " + out_file + ": " + std::strerror(err));
    }
}

void usage()
{
    std::cerr << "usage: packarchive OUT_FILE DIR\n"
                 "       packarchive OUT_FILE --entry NAME=FILE [--entry NAME=FILE ...]\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        usage();
        return 1;
    }
    try {
        const std::string out_file = argv[1];
        const bool named = std::string(argv[2]) == "--entry";
        if (!named && argc != 3) {
            usage();
            return 1;
        }
        const std::vector<Entry> entries = named ? named_entries(argc, argv) : entries_of_folder(argv[2]);
        write_private(out_file, pack(entries));
    } catch (const std::exception& e) {
        std::cerr << "packarchive: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
