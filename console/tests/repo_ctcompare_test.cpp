// Login compares password digests in constant time: this test executable
// defines CRYPTO_memcmp and PKCS5_PBKDF2_HMAC itself, so the calls that the
// statically linked repository makes land here first (the executable's
// definitions come before libcrypto's); each wrapper counts the call and
// hands it on to OpenSSL's own function (dlsym RTLD_NEXT).

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "console/password_hash.h"
#include "console/repo.h"
#include "console/tests/repo_test_util.h"
#include "tests/testkit/testkit.h"

namespace {

std::atomic<int> memcmp_calls{0};
std::atomic<int> pbkdf2_calls{0};

template <class F>
F next_symbol(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        throw std::runtime_error(std::string("dlsym ") + name);
    return reinterpret_cast<F>(symbol);
}

}  // namespace

extern "C" int CRYPTO_memcmp(const void* a, const void* b, size_t len)
{
    using Fn = int (*)(const void*, const void*, size_t);
    static const Fn real = next_symbol<Fn>("CRYPTO_memcmp");
    ++memcmp_calls;
    return real(a, b, len);
}

extern "C" int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                 int iter, const EVP_MD* digest, int keylen, unsigned char* out)
{
    using Fn = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
    static const Fn real = next_symbol<Fn>("PKCS5_PBKDF2_HMAC");
    ++pbkdf2_calls;
    return real(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}

using namespace repotest;

TEST(RepoLoginCompare, EveryLoginRunsOneHashAndOneConstantTimeCompare)
{
    testkit::TempDir dir;
    console::Repo repo(dir / "repo.db");
    ASSERT_EQ("true", repo.execute(req({{"action", "reset-repo"}, {"par.password", "right"}}))
                          .get<std::string>("success"));
    console::PasswordHash::verify_dummy("warm-up");  // makes its fixed hash once

    struct Case {
        const char* login;
        const char* password;
        const char* success;
    };
    for (const Case& c : {Case{"admin", "right", "true"}, Case{"admin", "wrong", "false"},
                          Case{"admin", "righ", "false"}, Case{"nobody", "right", "false"}}) {
        SCOPED_TRACE(std::string(c.login) + "/" + c.password);
        memcmp_calls = 0;
        pbkdf2_calls = 0;
        ptree reply = repo.execute(req({{"action", "login"}, {"par.login", c.login}, {"par.password", c.password}}));
        EXPECT_EQ(c.success, reply.get<std::string>("success"));
        // An unknown login costs a hash and a compare too (no timing oracle
        // for which login names exist).
        EXPECT_EQ(1, pbkdf2_calls.load());
        EXPECT_EQ(1, memcmp_calls.load());
    }
}
