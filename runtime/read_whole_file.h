#pragma once
// Reading a whole file of our own (a file named in a configuration, one of
// our archives or registrations) into memory, with a ceiling on its size.

#include <cstddef>
#include <string>

namespace runtime {

// All bytes of the regular file at path (a link to one is followed); "" when
// nothing readable is there (missing, unreadable, a folder, a FIFO or a
// device: none of these is opened in a way that can block). Throws
// SafeFile::Refused when the file holds more than max_bytes, before more than
// that is held.
std::string read_whole_file(const std::string& path, std::size_t max_bytes);

}  // namespace runtime
