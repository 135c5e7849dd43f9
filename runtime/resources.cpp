#include "runtime/resources.h"

#include <string>

#include "runtime/read_whole_file.h"

// Bounds of the web archive, defined by the assembler source that
// zov_embed_web_archive adds to a program. Weak, so a program without it
// links and sees null addresses.
extern "C" {
extern const char zov_web_archive_begin[] __attribute__((weak));
extern const char zov_web_archive_end[] __attribute__((weak));
}

namespace runtime {

namespace {

// The largest certificate archive read.
constexpr std::size_t max_archive_bytes = 16u << 20;

ResourceBlob web_archive()
{
    const char* begin = zov_web_archive_begin;
    const char* end = zov_web_archive_end;
    if (begin == nullptr || end == nullptr || end < begin)
        return {nullptr, 0};
    return {begin, static_cast<uint64_t>(end - begin)};
}

ResourceBlob certificate_archive()
{
    // Read once, on first use (thread-safe initialisation), and never freed:
    // MemFile objects point into it.
    static const std::string* const content = new std::string(read_whole_file(certificate_archive_path, max_archive_bytes));
    if (content->empty())
        return {nullptr, 0};
    return {content->data(), content->size()};
}

}  // namespace

ResourceBlob find_resource(int id)
{
    switch (id) {
    case web_archive_id:
        return web_archive();
    case certificate_archive_id:
        return certificate_archive();
    default:
        return {nullptr, 0};
    }
}

}  // namespace runtime
