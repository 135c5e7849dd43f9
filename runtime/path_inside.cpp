/*
 * Walks folder's parts against path's leading parts; any mismatch, or a path shorter than folder,
 * gives false.
 */
#include "runtime/path_inside.h"

namespace runtime {

bool path_inside(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    auto p = path.begin();
    for (const auto& part : folder) {
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    return true;
}

}  // namespace runtime
