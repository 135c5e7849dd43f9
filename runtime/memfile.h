#pragma once
// Read-only index over a built-in ResourceArchive: entry name -> stored gzip
// bytes inside the archive. Nothing is copied; the archive must outlive it.

#include <cstdint>
#include <map>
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

    std::string get(const std::string& name) const;       // inflated bytes
    std::string get_raw(const std::string& name) const;   // stored gzip bytes, "" if absent
    uint64_t exists(const std::string& name) const;       // 1 or 0

private:
    std::map<std::string, MemFileEntry> index;
};

}  // namespace runtime
