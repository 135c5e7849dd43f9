/*
 * Checks secrets_match against a table of sent and expected texts, called in both argument orders:
 * only byte-equal strings match, including two empty strings and strings with an inner NUL, while
 * a prefix, one extra byte, a case change or a difference after a NUL never match.
 */
#include "runtime/secret_match.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(SecretMatch, OnlyEqualTextsMatch)
{
    struct Case {
        std::string sent, expected;
        bool match;
    };
    const std::vector<Case> cases = {
        {"secret", "secret", true},
        {"", "", true},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"secret", "Secret", false},
        {"secre", "secret", false},          // a prefix
        {"secret!", "secret", false},        // one byte more
        {"", "secret", false},
        {"secret", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},   // past a NUL byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent + " / " + c.expected);
        EXPECT_EQ(runtime::secrets_match(c.sent, c.expected), c.match);
        EXPECT_EQ(runtime::secrets_match(c.expected, c.sent), c.match);
    }
}
