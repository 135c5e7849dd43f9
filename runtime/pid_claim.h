#pragma once
// What a daemon's start did to its pid store object, so that a start that
// fails does not leave the store naming a process that is gone. An object
// left behind by an earlier run is taken over, or stops the start.

#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

class PidClaim {
public:
    // How a start treats an object left behind: taken over without a word,
    // taken over with "Process is working already" on standard output, or
    // refused with that line and "pid: " followed by the stored id.
    enum Takeover { silent, announced, refused };

    PidClaim(std::string name, Takeover takeover);

    // Creates the object, or notes the one left behind (and its id). False
    // when the object was left behind and the takeover is refused (the start
    // must end). Throws when the object can be neither created nor found.
    bool create();
    // Writes this process's id into the object.
    void store_own_pid();
    // Puts the store back as it was before this start.
    void undo() noexcept;

private:
    std::string name_;
    Takeover takeover_;
    bool created_ = false;
    bool stored_ = false;
    std::optional<uint32_t> previous_;
};

}  // namespace runtime
