#pragma once
// Random session tokens for the console: unguessable,
// from OpenSSL's RAND_bytes, written in decimal digits only so that they can
// stand unquoted in JSON (the first digit is never 0).

#include <string>

namespace console {

class SessionToken {
public:
    static constexpr unsigned kDigits = 40;  // log2(9) + 39 * log2(10) = 132.7 bits

    // A new token of kDigits decimal digits. Throws std::runtime_error when
    // RAND_bytes fails.
    static std::string make();
};

}  // namespace console
