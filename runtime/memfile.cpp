#include "runtime/memfile.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "runtime/gzip.h"

namespace runtime {

// The entries inflated so far, by where their stored bytes lie (two names
// may share them).
class MemFile::Inflated {
public:
    // The kept text of entry, inflating it on its first use. Two threads that
    // ask for a new entry at once may both inflate it; one text is kept.
    std::string get(const MemFileEntry& entry)
    {
        {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            const auto it = texts_.find(Key{entry.data, entry.size});
            if (it != texts_.end())
                return it->second;
        }
        std::string text = gunzip_string(std::string(entry.data, entry.size));
        std::unique_lock<std::shared_mutex> lock(mutex_);
        const auto [it, added] = texts_.emplace(Key{entry.data, entry.size}, std::move(text));
        if (added)
            bytes_ += it->second.size();
        return it->second;
    }

    uint64_t bytes() const
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return bytes_;
    }

private:
    using Key = std::pair<const char*, uint64_t>;

    mutable std::shared_mutex mutex_;
    std::map<Key, std::string> texts_;
    uint64_t bytes_ = 0;
};

namespace {

// Archive integers are unsigned 64-bit little-endian, whatever the host.
uint64_t read_u64(const char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    return value;
}

[[noreturn]] void corrupt(const std::string& why)
{
    throw std::runtime_error("corrupt resource archive: " + why);
}

constexpr uint64_t record_head = 24;  // name_len, size, offset

}  // namespace

MemFile::MemFile(const char* blob, uint64_t blob_size) : inflated_(std::make_unique<Inflated>())
{
    if (blob == nullptr)
        return;
    if (blob_size < 8)
        corrupt("shorter than its directory length");
    const uint64_t dir_len = read_u64(blob);
    // Compared without adding, so a huge dir_len cannot wrap around.
    if (dir_len > blob_size - 8)
        corrupt("directory runs past the end");
    const std::string directory = gunzip_string(std::string(blob + 8, dir_len));
    const char* data = blob + 8 + dir_len;
    const uint64_t data_len = blob_size - 8 - dir_len;

    uint64_t pos = 0;
    while (pos < directory.size()) {
        const uint64_t remaining = directory.size() - pos;
        if (remaining < record_head)
            corrupt("record head cut short");
        const char* record = directory.data() + pos;
        const uint64_t name_len = read_u64(record);
        const uint64_t size = read_u64(record + 8);
        const uint64_t offset = read_u64(record + 16);
        if (name_len > remaining - record_head)
            corrupt("record name runs past the directory");
        if (size > data_len || offset > data_len - size)
            corrupt("entry lies outside the data");
        // emplace keeps the first entry of a name that repeats.
        index.emplace(std::string(record + record_head, name_len), MemFileEntry{data + offset, size});
        pos += record_head + name_len;
    }
}

MemFile::~MemFile() = default;
MemFile::MemFile(MemFile&&) noexcept = default;
MemFile& MemFile::operator=(MemFile&&) noexcept = default;

std::string MemFile::get(const std::string& name) const
{
    const auto it = index.find(name);
    if (it == index.end())
        return "";
    if (!inflated_)   // moved from
        return gunzip_string(std::string(it->second.data, it->second.size));
    return inflated_->get(it->second);
}

uint64_t MemFile::kept_bytes() const
{
    return inflated_ ? inflated_->bytes() : 0;
}

std::string MemFile::get_raw(const std::string& name) const
{
    const auto it = index.find(name);
    if (it == index.end())
        return "";
    return std::string(it->second.data, it->second.size);
}

uint64_t MemFile::exists(const std::string& name) const
{
    return index.count(name) != 0 ? 1 : 0;
}

}  // namespace runtime
