/*
 * Makes and checks stored password texts. make draws a random salt, derives a PBKDF2-HMAC-SHA-256
 * digest through derive, and writes "scheme$iterations$salthex$hashhex". verify uses parse and
 * from_hex to split such a text back into its count, salt and digest. It derives again with the
 * stored salt and count, to the stored digest's length, and compares the two in constant time.
 * verify_dummy runs verify against a hash that is made once, on its first use.
 */
#include "console/password_hash.h"

#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "https/codecs.h"

namespace console {

namespace {

std::string to_hex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, then low: the byte 0xA5 becomes "a5".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

bool from_hex(const std::string& text, std::vector<unsigned char>& out)
{
    // An empty or odd-length text is refused, so a stored salt or digest of zero bytes never
    // parses.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = https::hex_value(text[i]);
        int lo = https::hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For example "3f" gives 3*16+15 = 63.
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

void derive(const std::string& password, const unsigned char* salt, size_t salt_size,
            unsigned iterations, unsigned char* out, size_t out_size)
{
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(salt_size), static_cast<int>(iterations),
                          EVP_sha256(), static_cast<int>(out_size), out) != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
}

struct Parsed {
    unsigned iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

bool parse(const std::string& stored, Parsed& p)
{
    const std::string prefix = std::string(PasswordHash::kScheme) + "$";
    if (stored.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t a = prefix.size();
    size_t b = stored.find('$', a);
    // An empty count is refused, and so is one longer than 9 digits; at most 999999999 keeps the
    // accumulation below from overflowing before the range check.
    if (b == std::string::npos || b == a || b - a > 9)
        return false;
    unsigned long iterations = 0;
    for (size_t i = a; i < b; ++i) {
        if (stored[i] < '0' || stored[i] > '9')
            return false;
        iterations = iterations * 10 + static_cast<unsigned long>(stored[i] - '0');
    }
    // A count of 0, as in "pbkdf2-sha256$0$...", is refused, and so is one above kMaxIterations.
    if (iterations == 0 || iterations > PasswordHash::kMaxIterations)
        return false;
    size_t c = stored.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    if (!from_hex(stored.substr(b + 1, c - b - 1), p.salt) || !from_hex(stored.substr(c + 1), p.hash))
        return false;
    // Any digest of 1 to 64 bytes is accepted; verify derives exactly that many bytes to compare.
    if (p.hash.size() > 64)
        return false;
    p.iterations = static_cast<unsigned>(iterations);
    return true;
}

}  // namespace

std::string PasswordHash::make(const std::string& password, unsigned iterations)
{
    if (iterations == 0 || iterations > kMaxIterations)
        throw std::invalid_argument("password hash: iteration count out of range");
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1)
        throw std::runtime_error("RAND_bytes failed");
    unsigned char hash[kHashBytes];
    derive(password, salt, sizeof salt, iterations, hash, sizeof hash);
    std::string text = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                       to_hex(salt, sizeof salt) + "$" + to_hex(hash, sizeof hash);
    // The raw digest is wiped once its hex copy is in text.
    OPENSSL_cleanse(hash, sizeof hash);
    return text;
}

bool PasswordHash::verify(const std::string& password, const std::string& stored)
{
    Parsed p;
    if (!parse(stored, p))
        return false;
    // Sized to the stored digest, so the comparison covers it whole.
    std::vector<unsigned char> computed(p.hash.size());
    derive(password, p.salt.data(), p.salt.size(), p.iterations, computed.data(), computed.size());
    bool equal = CRYPTO_memcmp(computed.data(), p.hash.data(), p.hash.size()) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    return equal;
}

bool PasswordHash::verify_dummy(const std::string& password)
{
    // A hash made once with a fresh salt; what it was made of does not
    // matter, the answer is false in every case.
    static const std::string dummy = make("dummy");
    // The outcome is discarded; only the time spent matters.
    verify(password, dummy);
    return false;
}

}  // namespace console
