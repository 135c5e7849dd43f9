#pragma once
// The containment test of every place that serves files only from under one
// folder.

#include <filesystem>

namespace runtime {

// True when path lies in folder or is the folder itself, compared part by
// part; both are expected canonical.
bool path_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace runtime
