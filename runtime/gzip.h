#pragma once
// gzip members in memory and on disk (deflate level 9, no name, time 0).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace runtime {

// One gzip member of data; header 1F 8B 08 00 00 00 00 00 02 FF.
std::string gzip_string(const std::string& data);
// One gzip member of the bytes of the file at path, which may hold at most
// max_bytes; throws when it cannot be read or holds more.
std::string gzip_file(const std::string& path, std::size_t max_bytes);
// Inflates one gzip member; throws ("gzip error..." / "zlib error...") on damage.
std::string gunzip_string(const std::string& member);
// As gunzip_string for input from outside: one or more members whose inflated
// bytes together may not exceed limit; throws ("gzip error: ...") as soon as
// they would, before holding more than limit bytes, and on damaged, cut-short
// or empty input.
std::string gunzip_string_limited(const std::string& member, std::size_t limit);
// The inflated size that a member's trailer states (modulo 2^32, of the last
// member when there are several); 0 for input too short to have one. Only a
// hint: inflating never trusts it.
std::size_t gzip_stated_size(const std::string& member);
// Asked before an inflated text takes more memory, with the bytes it will
// hold then; false stops the inflating.
using InflateRoom = std::function<bool(std::size_t bytes)>;
// As gunzip_string_limited, with each growth of the inflated text asked of
// room first; nothing as soon as room refuses one. The first growth is the
// stated size (within limit), so that an honest member asks once.
std::optional<std::string> gunzip_string_held(const std::string& member, std::size_t limit,
                                              const InflateRoom& room);

}  // namespace runtime
