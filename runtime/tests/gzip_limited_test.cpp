// gunzip_string_limited: the bounded inflate used for gzip data from outside.

#include <string>
#include <tuple>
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

// Every block the inflated text takes is asked for first. An honest member
// asks once, for the size its trailer states; one whose trailer says less
// (here a short member follows) grows in blocks that at most double; a
// refusal ends the inflating before the block is taken.
TEST(GunzipHeld, AsksForEachBlockBeforeTakingIt)
{
    const std::string data = sample((1u << 20) + 5);
    const std::string member = runtime::gzip_string(data);
    EXPECT_EQ(runtime::gzip_stated_size(member), data.size());
    std::vector<std::size_t> asked;
    const auto ask = [&](std::size_t bytes) {
        asked.push_back(bytes);
        return true;
    };
    auto text = runtime::gunzip_string_held(member, 4u << 20, ask);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, data);
    EXPECT_EQ(asked, std::vector<std::size_t>{data.size()});

    asked.clear();
    text = runtime::gunzip_string_held(member + runtime::gzip_string("x"), 4u << 20, ask);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, data + "x");
    ASSERT_GT(asked.size(), 2u);
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GT(asked[i], asked[i - 1]);
        EXPECT_LE(asked[i], 2 * asked[i - 1]);
    }
    EXPECT_GE(asked.back(), text->capacity());
    EXPECT_LT(asked.back(), 2 * text->size());
    // No block is ever more than the limit.
    asked.clear();
    ASSERT_TRUE(runtime::gunzip_string_held(member, data.size(), ask));
    EXPECT_EQ(asked.back(), data.size());

    // 64 MiB of zeros within the limit: asked for at once and refused; with
    // a trailer that says nothing, stopped by the room at 1 MiB.
    const std::string zeros = runtime::gzip_string(std::string(64u << 20, '\0'));
    for (const auto& [input, first_asked, largest] :
         {std::tuple<std::string, std::size_t, std::size_t>{zeros, 64u << 20, 0},
          {zeros + runtime::gzip_string(""), 64u << 10, 1u << 20}}) {
        asked.clear();
        std::size_t largest_granted = 0;
        const auto refused = runtime::gunzip_string_held(input, 64u << 20, [&](std::size_t bytes) {
            asked.push_back(bytes);
            if (bytes > (1u << 20))
                return false;
            largest_granted = bytes;
            return true;
        });
        EXPECT_FALSE(refused);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), first_asked);
        EXPECT_EQ(largest_granted, largest);
    }
    // Damage is still an error, not a refusal.
    EXPECT_THROW(runtime::gunzip_string_held(member.substr(0, member.size() / 2), 4u << 20,
                                             [](std::size_t) { return true; }),
                 std::runtime_error);
}

}  // namespace
