#pragma once
// The small files of the service layer (registrations, status reports),
// written so that a reader sees the old or the new file, never a part: a
// temporary file beside the target, synced, then renamed or linked into
// place, and the folder synced. Failures throw ServiceError.

#include <string>

#include <sys/types.h>

namespace smgr {

class AtomicFile {
public:
    // Replaces path with text as one step.
    static void replace(const std::string& path, const std::string& text, mode_t mode);
    // Creates path with text as one step; false when path exists already.
    static bool create(const std::string& path, const std::string& text, mode_t mode);
    // Makes folder and the folders above it that are missing.
    static void make_folder(const std::string& folder);
    // Syncs folder, so that a name made in it is on the disk (best effort).
    static void sync_folder(const std::string& folder);

private:
    // Writes text into a new temporary file beside path and syncs it; its name.
    static std::string write_temporary(const std::string& path, const std::string& text, mode_t mode);
};

}  // namespace smgr
