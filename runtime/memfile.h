#pragma once
// Read-only index over a built-in ResourceArchive: entry name -> stored gzip
// bytes inside the archive. Nothing is copied; the archive must outlive it.
// An entry's inflated bytes are kept once they have been asked for, so each
// entry is inflated at most once: what is kept never exceeds the archive's
// files, each held once. Any number of threads may use one MemFile at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace runtime {

struct MemFileEntry {
    const char* data;
    uint64_t size;
};

class MemFile {
public:
    // A null blob gives an empty index; a corrupt archive throws.
    MemFile(const char* blob, uint64_t blob_size);
    ~MemFile();
    MemFile(MemFile&&) noexcept;
    MemFile& operator=(MemFile&&) noexcept;

    std::string get(const std::string& name) const;       // inflated bytes, "" if absent
    std::string get_raw(const std::string& name) const;   // stored gzip bytes, "" if absent
    uint64_t exists(const std::string& name) const;       // 1 or 0

    // Inflated bytes kept so far, over all entries.
    uint64_t kept_bytes() const;

private:
    class Inflated;

    std::map<std::string, MemFileEntry> index;
    std::unique_ptr<Inflated> inflated_;
};

}  // namespace runtime
