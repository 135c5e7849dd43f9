/*
 * Finds a file's content type by matching its extension, minus the dot, against the "mime" keys.
 */
#include "https/mime_types.h"

namespace https {

std::string mime_type(const boost::property_tree::ptree& mime, const std::string& ext)
{
    if (ext.empty() || ext[0] != '.')
        return "";
    for (const auto& child : mime) {
        // Offset 1 skips the dot, so ".html" matches key "html" but not "HTML".
        if (ext.compare(1, std::string::npos, child.first) == 0)
            return child.second.data();
    }
    return "";
}

}  // namespace https
