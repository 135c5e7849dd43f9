#pragma once
// Random lower-case hexadecimal text from the system's secure source: for
// names and identities that must not repeat or be guessed.

#include <cstddef>
#include <string>

namespace runtime {

class RandomHex {
public:
    // digits hexadecimal digits (an even count). Throws std::runtime_error
    // with what when no random bytes can be had.
    static std::string make(std::size_t digits, const char* what);
};

}  // namespace runtime
