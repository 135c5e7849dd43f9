#pragma once
// The ".part" file of one received file: created by this transfer, held
// (an exclusive flock) while it is written, renamed over the target only
// while it is still the file this transfer created, and removed when the
// transfer does not complete.
//
// A ".part" that a live transfer holds makes a second transfer to the same
// target fail ("the file is being received"); one that nobody holds is left
// over from a transfer that died, and is replaced.

#include <stdexcept>
#include <string>

#include "runtime/unique_fd.h"

namespace net {

class PartFile {
public:
    static constexpr const char* busy_text = "the file is being received";

    // Another transfer is receiving into the same ".part".
    class Busy : public std::runtime_error {
    public:
        Busy() : std::runtime_error(busy_text) {}
    };

    // Creates target + ".part" afresh and holds it. Throws Busy, or
    // std::runtime_error when it cannot be created.
    explicit PartFile(const std::string& target);
    // Removes the ".part" unless it was renamed (and only when it is still ours).
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const std::string& path() const { return path_; }
    // A second descriptor of the file, for the writer; the hold stays with
    // this object.
    runtime::UniqueFd writer() const;
    // Renames the ".part" over the target; throws when the name no longer
    // holds the file this transfer created (nothing is renamed then).
    void rename_over_target();

private:
    // Clears the name of a ".part" that nobody holds; throws Busy when a
    // live transfer holds it.
    void clear_stale() const;

    const std::string target_;
    const std::string path_;
    runtime::UniqueFd fd_;
    bool renamed_ = false;
};

}  // namespace net
