#pragma once
// Owner of an open folder listing (opendir, fdopendir): closed when the
// owner goes.

#include <memory>

#include <dirent.h>

namespace runtime {

struct DirListingClose {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

using DirListing = std::unique_ptr<DIR, DirListingClose>;

}  // namespace runtime
