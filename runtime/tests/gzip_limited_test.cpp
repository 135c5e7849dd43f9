// gunzip_string_limited: the bounded inflate used for gzip data from outside.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gzip.h"

namespace {

std::string sample(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "record " + std::to_string(i * 7919 % 1000) + ";";
    text.resize(size);
    return text;
}

TEST(GunzipLimited, InflatesWhatFitsAndRefusesOneByteMore)
{
    const std::string data = sample(100000);
    const std::string member = runtime::gzip_string(data);
    EXPECT_EQ(runtime::gunzip_string_limited(member, data.size()), data);
    EXPECT_EQ(runtime::gunzip_string_limited(member, data.size() * 4), data);
    EXPECT_THROW(runtime::gunzip_string_limited(member, data.size() - 1), std::runtime_error);
    EXPECT_EQ(runtime::gunzip_string_limited(runtime::gzip_string(""), 0), "");
}

TEST(GunzipLimited, StopsABombEarly)
{
    // 64 MiB of zeros packs into about 64 KiB.
    const std::string member = runtime::gzip_string(std::string(64u << 20, '\0'));
    ASSERT_LT(member.size(), 1u << 20);
    try {
        runtime::gunzip_string_limited(member, 1u << 20);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1048576"), std::string::npos) << e.what();
    }
}

TEST(GunzipLimited, RefusesDamagedInput)
{
    const std::string member = runtime::gzip_string(sample(5000));
    std::string flipped = member;
    flipped[member.size() / 2] ^= 0x55;
    std::string bad_crc = member;
    bad_crc[member.size() - 6] ^= 0x01;
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty", ""},
        {"not gzip", "agent_id=1&tasks={}"},
        {"cut short", member.substr(0, member.size() - 3)},
        {"header only", member.substr(0, 10)},
        {"flipped byte", flipped},
        {"wrong checksum", bad_crc},
        {"garbage after member", member + "xyz"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(runtime::gunzip_string_limited(c.input, 1u << 20), std::runtime_error) << c.name;
}

TEST(GunzipLimited, ReadsMembersOneAfterAnotherUnderOneLimit)
{
    const std::string a = sample(3000), b = sample(5000);
    const std::string both = runtime::gzip_string(a) + runtime::gzip_string(b);
    EXPECT_EQ(runtime::gunzip_string_limited(both, a.size() + b.size()), a + b);
    EXPECT_THROW(runtime::gunzip_string_limited(both, a.size() + b.size() - 1), std::runtime_error);
}

}  // namespace

namespace {

// Every block the inflated text takes is asked for first: the blocks asked
// for cover the text's memory, double at most, and a refusal ends the
// inflating before the block is taken.
TEST(GunzipHeld, AsksForEachBlockBeforeTakingIt)
{
    const std::string data = sample((1u << 20) + 5);
    const std::string member = runtime::gzip_string(data);
    std::vector<std::size_t> asked;
    const auto text = runtime::gunzip_string_held(member, 4u << 20, [&](std::size_t bytes) {
        asked.push_back(bytes);
        return true;
    });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, data);
    ASSERT_FALSE(asked.empty());
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GT(asked[i], asked[i - 1]);
        EXPECT_LE(asked[i], 2 * asked[i - 1]);
    }
    EXPECT_GE(asked.back(), text->capacity());
    EXPECT_LT(asked.back(), 2 * data.size());
    // The last block is never more than the limit.
    asked.clear();
    ASSERT_TRUE(runtime::gunzip_string_held(member, data.size(), [&](std::size_t bytes) {
        asked.push_back(bytes);
        return true;
    }));
    EXPECT_EQ(asked.back(), data.size());

    // 64 MiB of zeros, within the limit, stopped by the room at 1 MiB.
    const std::string zeros = runtime::gzip_string(std::string(64u << 20, '\0'));
    std::size_t largest_granted = 0;
    const auto refused = runtime::gunzip_string_held(zeros, 64u << 20, [&](std::size_t bytes) {
        if (bytes > (1u << 20))
            return false;
        largest_granted = bytes;
        return true;
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(largest_granted, 1u << 20);
    // Damage is still an error, not a refusal.
    EXPECT_THROW(runtime::gunzip_string_held(member.substr(0, member.size() / 2), 4u << 20,
                                             [](std::size_t) { return true; }),
                 std::runtime_error);
}

}  // namespace
