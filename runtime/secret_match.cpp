#include "runtime/secret_match.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace runtime {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string& text)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

bool secrets_match(const std::string& sent, const std::string& expected)
{
    const auto a = digest(sent);
    const auto b = digest(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace runtime
