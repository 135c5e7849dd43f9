#pragma once
// The text of the first failure among several threads: the first claim wins,
// later ones change nothing.

#include <mutex>
#include <string>

namespace net {

class FirstError {
public:
    // Records text when nothing was claimed before; true for that one claim.
    bool claim(const std::string& text);
    // The claimed text ("" when none).
    std::string text() const;
    bool claimed() const;

private:
    mutable std::mutex mutex_;
    bool claimed_ = false;
    std::string text_;
};

}  // namespace net
