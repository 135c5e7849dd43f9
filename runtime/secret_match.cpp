#include "runtime/secret_match.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace runtime {

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256, looked up once: a lookup by name on every comparison costs more
// than hashing a passphrase.
const EVP_MD* sha256()
{
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                    &EVP_MD_free);
    if (!md)
        throw std::runtime_error("SHA-256 is not available");
    return md.get();
}

Digest digest(const std::string& text)
{
    Digest out{};
    if (EVP_Digest(text.data(), text.size(), out.data(), nullptr, sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

}  // namespace

bool secrets_match(const std::string& sent, const std::string& expected)
{
    const Digest a = digest(sent);
    const Digest b = digest(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace runtime
