/*
 * Turns digits/2 bytes from OpenSSL's RAND_bytes into lower-case hex, two characters per byte,
 * high nibble first.
 */
#include "runtime/random_hex.h"

#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace runtime {

std::string RandomHex::make(std::size_t digits, const char* what)
{
    std::vector<unsigned char> bytes(digits / 2);
    // A digits of 0 skips RAND_bytes and returns an empty string.
    if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error(what);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digits);
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 0x0F];
    }
    return text;
}

}  // namespace runtime
