/*
 * Checks runtime::gzip_string, gunzip_string and gzip_file against zlib itself. Each member must
 * start with one fixed header, end with a CRC-32 and length footer, and have a body equal to
 * zlib's raw deflate at fixed settings. zlib_gunzip reads members independently, so round trips
 * are not checked only by the code under test. Other tests compress again on the same thread to
 * show no state carries over between members, and feed damaged members to gunzip_string, which
 * must throw with a gzip or zlib error prefix.
 */
#include "runtime/gzip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/testkit/testkit.h"

namespace {

// Inflates with zlib directly, so the members are checked against an
// independent reader rather than only against gunzip_string.
std::string zlib_gunzip(const std::string& member)
{
    z_stream z{};
    // Window bits 15 plus 16 make zlib accept only a gzip wrapper and check its footer, so a bad
    // header, checksum or length fails here too.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    std::string out;
    char buf[4096];
    int rc = Z_OK;
    // inflate returns Z_OK while it makes progress, so the loop ends on Z_STREAM_END after the
    // first member's footer, or on any error code, including Z_BUF_ERROR when truncated input
    // leaves nothing more to do.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Only the part of buf that inflate filled, sizeof buf minus what is left of avail_out, is
        // appended.
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    // No input left over means the text held exactly one member with nothing after it.
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return out;
}

}  // namespace

TEST(Gzip, MemberHeaderIsFixedAndOutputDeterministic)
{
    const std::string header("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\xFF", 10);
    for (const std::string& input : {std::string(), std::string("hello"), testkit::random_bytes(10000, 1)}) {
        const std::string a = runtime::gzip_string(input);
        // 18 is the header plus the footer, so every member is at least that long, even for empty
        // input.
        ASSERT_GE(a.size(), 18u);
        EXPECT_EQ(a.substr(0, 10), header);
        // Compressing the same input twice must give the same bytes.
        EXPECT_EQ(a, runtime::gzip_string(input));
        // Footer: CRC-32 and the input length, little-endian.
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
        uint32_t stored_crc = 0, stored_len = 0;
        // Walking from the highest byte down builds little-endian values: footer length bytes 05
        // 00 00 00 give 0x00000005, that is 5.
        for (int i = 3; i >= 0; --i) {
            stored_crc = (stored_crc << 8) | static_cast<unsigned char>(a[a.size() - 8 + i]);
            stored_len = (stored_len << 8) | static_cast<unsigned char>(a[a.size() - 4 + i]);
        }
        EXPECT_EQ(stored_crc, crc);
        EXPECT_EQ(stored_len, input.size());
        EXPECT_EQ(zlib_gunzip(a), input);
    }
}

TEST(Gzip, BodyIsDeflateLevel9Window15MemLevel8)
{
    // The member body must equal zlib's raw deflate with exactly those
    // parameters (a wrong level or strategy gives other bytes).
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "row " + std::to_string(i % 97) + " status ok; ";
    text += testkit::random_bytes(3000, 9);
    z_stream z{};
    // Negative window bits ask zlib for raw deflate with no wrapper, which is what sits between
    // gzip_string's header and footer.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is an upper bound on the output, so one Z_FINISH call must finish the stream.
    std::string raw(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    raw.resize(z.total_out);
    deflateEnd(&z);

    const std::string member = runtime::gzip_string(text);
    ASSERT_GT(member.size(), 18u);
    // The body starts after the 10-byte header and ends before the 8-byte footer, so its length is
    // the member size minus 18.
    EXPECT_EQ(member.substr(10, member.size() - 18), raw);
}

TEST(Gzip, MembersAfterOthersOnTheSameThreadAreAsIfFirst)
{
    // The compressor is kept between members: what an earlier member left in
    // it (window, hash chains, a longer input) must not reach the next one.
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "task " + std::to_string(i % 13) + " progress; ";
    const std::vector<std::string> inputs = {text, "", "{\"success\": true}", testkit::random_bytes(70000, 4),
                                             text.substr(0, 100), text};
    std::vector<std::string> first;
    for (const std::string& input : inputs)
        first.push_back(runtime::gzip_string(input));
    // Walking backwards compresses each input after a different predecessor than in the first
    // pass; i-- > 0 stops after index 0 without an unsigned wrap.
    for (std::size_t i = inputs.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runtime::gzip_string(inputs[i]), first[i]);
        EXPECT_EQ(zlib_gunzip(first[i]), inputs[i]);
    }
    // The first and last inputs are both text, so the first member made on the thread and one made
    // after five others must be identical.
    EXPECT_EQ(first.front(), first.back());
}

TEST(Gzip, RoundTripsEmptyTextAndBinary)
{
    const std::vector<std::string> inputs = {
        std::string(),
        std::string("\0", 1),
        std::string("a\0b\xff\x80", 5),
        std::string(4096, 'x'),      // exactly one copy buffer
        std::string(4097, 'y'),      // one byte past it
        testkit::random_bytes(1 << 20, 7),    // 1 MiB that does not compress
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        EXPECT_EQ(runtime::gunzip_string(runtime::gzip_string(input)), input);
    }
}

TEST(Gzip, DamagedMembersThrowGzipOrZlibError)
{
    const std::string good = runtime::gzip_string(testkit::random_bytes(5000, 3));
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not gzip", "plain text, not a member"},
        {"header only", good.substr(0, 10)},
        {"cut in the body", good.substr(0, good.size() / 2)},
        {"cut before the footer", good.substr(0, good.size() - 8)},
        {"cut inside the footer", good.substr(0, good.size() - 1)},
    };
    std::string bad_crc = good;
    // size - 6 is the third of the four CRC bytes, which sit at size - 8 to size - 5, so only the
    // checksum disagrees with the data.
    bad_crc[good.size() - 6] ^= 0x01;
    cases.push_back({"wrong crc", bad_crc});
    std::string bad_magic = good;
    bad_magic[1] = 'x';
    cases.push_back({"wrong magic", bad_magic});
    std::string bad_body = good;
    // Bytes 12 to 39 lie inside the body of this 5000-byte member; the failure may come from
    // decoding or from the checksum, and either message prefix is accepted.
    for (std::size_t i = 12; i < 40; ++i)
        bad_body[i] = static_cast<char>(0xFF);
    cases.push_back({"garbled deflate data", bad_body});

    for (const auto& [label, input] : cases) {
        SCOPED_TRACE(label);
        try {
            runtime::gunzip_string(input);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            // rfind with start 0 can only match at position 0, so this is a prefix test for either
            // message.
            EXPECT_TRUE(what.rfind("gzip error", 0) == 0 || what.rfind("zlib error", 0) == 0) << what;
        }
    }
}

TEST(Gzip, GzipFileMatchesGzipStringOfItsBytes)
{
    testkit::TempDir dir;
    const std::string content = testkit::random_bytes(30000, 11) + std::string("\0tail", 5);
    testkit::write_file(dir / "data.bin", content);
    // The ceiling 1 << 20 is above the 30005-byte content, so the whole file is read and the
    // members must be identical.
    EXPECT_EQ(runtime::gzip_file(dir / "data.bin", 1 << 20), runtime::gzip_string(content));
    testkit::write_file(dir / "empty", "");
    EXPECT_EQ(runtime::gzip_file(dir / "empty", 1 << 20), runtime::gzip_string(""));
    // A file that cannot be read is an error, never an empty member.
    EXPECT_THROW(runtime::gzip_file(dir / "missing", 1 << 20), std::exception);
    // A directory path has no file bytes to read and must throw as well.
    EXPECT_THROW(runtime::gzip_file(dir.path(), 1 << 20), std::exception);
    // Nor is a file above the ceiling.
    EXPECT_THROW(runtime::gzip_file(dir / "data.bin", 29999), std::exception);
}
