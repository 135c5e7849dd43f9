// Arbitrary bytes as a resource archive: the MemFile constructor must either
// build an index or throw, and every entry it indexed must be readable (or
// throw on bad gzip) without touching memory outside the input.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "runtime/gzip.h"
#include "runtime/memfile.h"

namespace {

// Reads the names back out of the directory, the same way the index does,
// so that each one can be looked up.
std::vector<std::string> names_in(const char* blob)
{
    std::vector<std::string> names;
    auto u64 = [](const char* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(p[i]);
        return v;
    };
    const uint64_t dir_len = u64(blob);
    const std::string dir = runtime::gunzip_string(std::string(blob + 8, dir_len));
    for (std::size_t pos = 0; pos + 24 <= dir.size();) {
        const uint64_t name_len = u64(dir.data() + pos);
        if (name_len > dir.size() - pos - 24)
            break;
        names.emplace_back(dir.data() + pos + 24, name_len);
        pos += 24 + name_len;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // A heap copy of exactly size bytes, so reads past the end are caught.
    const std::vector<char> blob(data, data + size);
    try {
        const runtime::MemFile archive(blob.data(), size);
        // The constructor accepted it, so the directory inflates and fits.
        for (const std::string& name : names_in(blob.data())) {
            if (archive.exists(name) != 1)
                __builtin_trap();
            if (archive.get_raw(name).size() > size)
                __builtin_trap();
            try {
                (void)archive.get(name);
            } catch (const std::exception&) {
                // A stored entry that is not a gzip member.
            }
        }
        if (archive.exists("/never stored") != 0)
            __builtin_trap();
    } catch (const std::exception&) {
        // Rejected as corrupt.
    }
    return 0;
}
