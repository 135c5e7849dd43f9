#pragma once
// A file that "get-file" may send, opened and confined: only a regular file
// whose real path lies under the download folder is opened. The check
// follows the name's words and then the real path of the descriptor opened,
// so a link swapped in meanwhile changes nothing.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/unique_fd.h"

namespace agent {

class DownloadFile {
public:
    // name opened for reading when it is a regular file under root. A name
    // outside root, or no regular file, is refused; a name under root that
    // cannot be opened (it is missing, for one) is not, and holds no file.
    static DownloadFile open(const std::string& name, const std::string& root);

    bool refused() const { return refused_; }
    bool is_open() const { return fd_.valid(); }
    // The size at the check.
    uint64_t size() const { return size_; }

    // Reads up to size bytes into out, fewer only at the end of the file;
    // -1 on a read error.
    ssize_t read_full(char* out, std::size_t size) const;

private:
    DownloadFile() = default;

    runtime::UniqueFd fd_;
    bool refused_ = true;
    uint64_t size_ = 0;
};

}  // namespace agent
