/*
 * Draws random bytes in blocks of 64 and turns each accepted byte into one decimal digit until the
 * token holds kDigits of them.
 */
#include "console/session_token.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace console {

std::string SessionToken::make()
{
    std::string token;
    token.reserve(kDigits);
    unsigned char buffer[64];
    while (token.size() < kDigits) {
        if (RAND_bytes(buffer, sizeof buffer) != 1)
            throw std::runtime_error("RAND_bytes failed");
        for (unsigned char b : buffer) {
            if (token.size() == kDigits)
                break;
            if (token.empty()) {
                // First digit 1-9: rejection sampling keeps it uniform.
                if (b >= 252)
                    continue;
                // 252 is 9 × 28, so bytes 0 to 251 give each digit from 1 to 9 exactly 28 times.
                token += static_cast<char>('1' + b % 9);
            } else {
                if (b >= 250)
                    continue;
                // 250 is 10 × 25, so bytes 0 to 249 give each digit 25 times.
                token += static_cast<char>('0' + b % 10);
            }
        }
    }
    // Wipes the last block, which may still hold random bytes that were not used.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return token;
}

}  // namespace console
