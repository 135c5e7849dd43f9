#pragma once
// Salted password hashes for the console's table users:
// PBKDF2-HMAC-SHA-256 from OpenSSL with a per-hash random salt. Hash, salt
// and iteration count share one text, so the count can be raised later
// without breaking the hashes already stored:
//   "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX"
// The clear password is never kept, logged or put into the text.

#include <string>

namespace console {

class PasswordHash {
public:
    static constexpr const char* kScheme = "pbkdf2-sha256";
    // About 4 ms per hash on the development machine (Intel with SHA-NI,
    // OpenSSL 3.0): the cost of one login.
    static constexpr unsigned kDefaultIterations = 10000;
    static constexpr unsigned kMaxIterations = 10000000;  // refuse absurd stored counts
    static constexpr unsigned kSaltBytes = 16;
    static constexpr unsigned kHashBytes = 32;

    // A new hash of password with a fresh random salt (RAND_bytes).
    // Throws std::runtime_error when OpenSSL fails.
    static std::string make(const std::string& password,
                            unsigned iterations = kDefaultIterations);

    // True when password matches stored (made by make). A malformed stored
    // text gives false. The digests are compared with CRYPTO_memcmp.
    static bool verify(const std::string& password, const std::string& stored);

    // Costs what verify costs against a real hash and always gives false:
    // used for a login name that does not exist, so that its answer takes
    // as long as the one for a wrong password.
    static bool verify_dummy(const std::string& password);
};

}  // namespace console
