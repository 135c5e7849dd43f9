#include "net/buffer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "net/first_error.h"
#include "net/tests/tls_pair_helper.h"
#include "tests/testkit/testkit.h"

namespace asio = boost::asio;
using net::Buffer;
using net::NetConfig;
using net_test::TlsPair;
using Settings = std::vector<std::pair<std::string, std::string>>;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::string le64(uint64_t n)
{
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out;
}

uint64_t read_le64(transport::TlsStream& stream)
{
    std::array<unsigned char, 8> field{};
    asio::read(stream, asio::buffer(field));
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n |= static_cast<uint64_t>(field[i]) << (8 * i);
    return n;
}

std::string zstd_frame(const std::string& content, int level = 1)
{
    std::string out(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
    out.resize(n);
    return out;
}

// What one side of a transfer ended with.
struct Side {
    bool aborted = false;
    std::string error;
    uint64_t wire_bytes = 0;
    uint64_t remaining = 0;
    uint64_t pending = 0;
    bool stage1_done = false;
    bool stage2_done = false;
};

Side side_of(const Buffer& buffer)
{
    return {buffer.aborted, buffer.error_text, buffer.wire_bytes, buffer.remaining,
            buffer.pending,  buffer.stage1_done, buffer.stage2_done};
}

// Runs a sending caller on a thread: the pipeline, then the end marker.
std::thread send_thread(Buffer& sender, transport::TlsStream& stream)
{
    return std::thread([&sender, &stream] {
        sender.start_send();
        sender.join();
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(le64(0)), ec);
    });
}

struct Outcome {
    Side sent;
    Side received;
};

// source (size bytes) sent by a Buffer on one end of a TLS connection and
// received into target by a Buffer on the other end.
Outcome transfer(const std::string& source, const std::string& target, uint64_t size, int level,
                 const Settings& settings = {})
{
    TlsPair pair;
    NetConfig config;
    net_test::net_settings(config, settings);
    Buffer receiver(pair.server, target, size, level, &config);
    Buffer sender(pair.client, source, size, level, &config);
    receiver.start_receive();
    std::thread sending = send_thread(sender, pair.client);
    receiver.join();
    if (receiver.aborted)
        TlsPair::drop(pair.server);  // a sender still writing gets its error
    sending.join();
    return {side_of(sender), side_of(receiver)};
}

// A receiving Buffer fed by script, written raw on the other end (then the
// end dropped when drop_after is set, else left open and silent).
Side receive_script(const std::string& target, uint64_t size, int level, const std::string& script,
                    bool drop_after, const Settings& settings = {})
{
    TlsPair pair;
    NetConfig config;
    net_test::net_settings(config, settings);
    Buffer receiver(pair.server, target, size, level, &config);
    receiver.start_receive();
    std::thread writer([&] {
        boost::system::error_code ec;
        asio::write(pair.client, asio::buffer(script), ec);
        if (drop_after)
            TlsPair::drop(pair.client);
    });
    receiver.join();
    writer.join();
    return side_of(receiver);
}

}  // namespace

TEST(BufferTransfer, FilesArriveWholeAtEverySizeAndLevel)
{
    testkit::TempDir dir;
    struct Case {
        uint64_t size;
        int level;
        Settings settings;
    };
    std::vector<Case> cases;
    for (uint64_t size : {0ULL, 1ULL, 65535ULL, 65536ULL, 65537ULL, 65536ULL + 131072 + 1,
                          5ULL * 1048576 + 3})
        for (int level : {0, 1, 3})
            cases.push_back({size, level, {}});
    cases.push_back({65537, 19, {}});
    cases.push_back({300000, 19, {}});
    // Stages that retry at once, and the smallest windows.
    cases.push_back({5ULL * 1048576 + 3, 1, {{"general.sleep", "0"}}});
    cases.push_back({1048576 + 7, 0, {{"general.buffer_size", "4096"}, {"general.fsync", "false"}}});

    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " level " + std::to_string(c.level));
        const std::string content = net_test::log_like(c.size);
        const std::string source = dir / "source";
        const std::string target = dir / "target.part";
        testkit::write_file(source, content);
        const Outcome outcome = transfer(source, target, c.size, c.level, c.settings);

        EXPECT_FALSE(outcome.sent.aborted) << outcome.sent.error;
        EXPECT_FALSE(outcome.received.aborted) << outcome.received.error;
        EXPECT_EQ(outcome.sent.error, "");
        EXPECT_EQ(outcome.received.error, "");
        ASSERT_TRUE(testkit::read_file(target) == content);
        // Both ends count the same bytes; the receiver also read the end marker.
        EXPECT_EQ(outcome.received.wire_bytes, outcome.sent.wire_bytes + 8);
        for (const Side& side : {outcome.sent, outcome.received}) {
            EXPECT_EQ(side.remaining, 0u);
            EXPECT_EQ(side.pending, 0u);
            EXPECT_TRUE(side.stage1_done);
            EXPECT_TRUE(side.stage2_done);
        }
    }
}

TEST(BufferWindows, StartAt65536AndDoubleUpToTheBufferSize)
{
    testkit::TempDir dir;
    const uint64_t mib = 1048576;
    struct Case {
        std::string buffer_size;
        uint64_t file_size;
        std::vector<uint64_t> windows;
    };
    const std::vector<Case> cases = {
        {"1048576", 5 * mib + 3,
         {65536, 131072, 262144, 524288, mib, mib, mib, mib, 65539}},
        {"1048576", 65536, {65536}},
        {"1048576", 65537, {65536, 1}},
        {"1048576", 65536 + 131072 + 1, {65536, 131072, 1}},
        // Below the first window's length every window keeps that length.
        {"4096", 200000, {65536, 65536, 65536, 3392}},
        // Doubling stops at the first length that reaches the setting.
        {"100000", 500000, {65536, 131072, 131072, 131072, 41248}},
        {"65536", 200000, {65536, 65536, 65536, 3392}},
    };
    for (const auto& c : cases) {
        for (int level : {0, 1}) {
            SCOPED_TRACE("buffer_size " + c.buffer_size + " file " + std::to_string(c.file_size) +
                         " level " + std::to_string(level));
            const std::string content = net_test::log_like(c.file_size);
            testkit::write_file(dir / "source", content);
            TlsPair pair;
            NetConfig config;
            net_test::net_settings(config, {{"general.buffer_size", c.buffer_size}});
            Buffer sender(pair.client, dir / "source", c.file_size, level, &config);
            std::thread sending = send_thread(sender, pair.client);

            // The block stream as it is on the wire.
            std::vector<uint64_t> windows;
            std::string rebuilt;
            uint64_t wire = 0;
            for (uint64_t n; (n = read_le64(pair.server)) != 0;) {
                std::string data(n, '\0');
                asio::read(pair.server, asio::buffer(data));
                wire += 8 + n;
                if (level == 0) {
                    rebuilt += data;
                } else {
                    const unsigned long long stated = ZSTD_getFrameContentSize(data.data(), n);
                    std::string plain(stated, '\0');
                    ASSERT_EQ(ZSTD_decompress(plain.data(), stated, data.data(), n), stated);
                    rebuilt += plain;
                    n = stated;
                }
                windows.push_back(n);
            }
            sending.join();
            EXPECT_EQ(windows, c.windows);
            EXPECT_TRUE(rebuilt == content);
            EXPECT_EQ(sender.wire_bytes, wire);
            EXPECT_EQ(sender.level, level);
        }
    }
}

TEST(BufferReceive, BadStreamsAbortWithATextThatSaysWhy)
{
    testkit::TempDir dir;
    const std::string block(65536, 'b');
    struct Case {
        std::string name;
        uint64_t size;
        int level;
        std::string script;
        bool drop;
        std::string error_start;   // error_text begins with this
        std::string error_part;    // and holds this
        Settings settings;
    };
    const std::vector<Case> cases = {
        {"length of 2^40 for a file of 1 MB", 1000000, 1, le64(1ULL << 40), false,
         "block of 1099511627776 bytes", "longer than any block", {}},
        {"length above the largest block of the protocol", 100ULL << 20, 0,
         le64(Buffer::max_wire_block() + 1), false, "block of", "the largest block any sender may use", {}},
        {"block that is no frame", 100000, 1, le64(1000) + std::string(1000, 'x') + le64(0), false,
         "compress error", "", {}},
        {"frame larger than the file", 1000, 1,
         le64(zstd_frame(std::string(5000, 'z')).size()) + zstd_frame(std::string(5000, 'z')) +
             le64(0),
         false, "compress error", "", {}},
        {"stream that ends early", 100000, 0, le64(65536) + block + le64(0), false,
         "stream ended after 65536 of 100000 bytes", "", {}},
        {"block beyond the end of the file", 70000, 0, le64(65536) + block + le64(65536) + block,
         false, "block ends at byte 131072", "", {}},
        {"connection closed in the middle of a block", 100000, 0, le64(65536) + block.substr(0, 100),
         true, "read", "", {}},
        {"silent peer", 100000, 0, "", false, "read", "timed out", {{"general.data_timeout_s", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / "in.part";
        const Side side = receive_script(target, c.size, c.level, c.script, c.drop, c.settings);
        EXPECT_TRUE(side.aborted);
        EXPECT_THAT(side.error, StartsWith(c.error_start));
        EXPECT_THAT(side.error, HasSubstr(c.error_part));
        ::unlink(target.c_str());
    }
}

// A sender's windows grow up to its own general.buffer_size: a receiver whose
// setting is smaller takes them all the same, whole, at every level.
TEST(BufferReceive, BlocksLargerThanTheReceiversOwnBufferSizeArrive)
{
    testkit::TempDir dir;
    const std::string plain(3 << 20, 'p');
    for (const int level : {0, 1}) {
        for (const char* own : {"4096", "65536"}) {
            SCOPED_TRACE(std::to_string(level) + " into a buffer_size of " + own);
            const std::string block = level == 0 ? plain : zstd_frame(plain);
            const std::string target = dir / "in.part";
            const Side side = receive_script(target, plain.size(), level, le64(block.size()) + block + le64(0), false,
                                             {{"general.buffer_size", own}});
            EXPECT_FALSE(side.aborted) << side.error;
            EXPECT_TRUE(testkit::read_file(target) == plain);
            ::unlink(target.c_str());
        }
    }
}

// A frame header of 12 bytes that states 1 GiB of content (single segment,
// 4-byte content size), then an empty last raw block.
std::string frame_announcing(uint32_t content_size)
{
    std::string frame = {'\x28', '\xB5', '\x2F', '\xFD', '\xA0'};
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((content_size >> (8 * i)) & 0xFF);
    frame += std::string("\x01\x00\x00", 3);
    return frame;
}

// The few bytes of a frame that states 1 GiB are refused before anything is
// allocated for that content, however large the announced file is: no
// window of the sender is larger than the largest block (general.buffer_size).
TEST(BlockReader, AFrameAboveTheWindowIsRefusedBeforeItsContentIsAllocated)
{
    const std::string frame = frame_announcing(1u << 30);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 1ull << 30);
    net::BlockReader reader(2ull << 30, 1, 1 << 20);
    reader.check_length(frame.size());
    try {
        reader.plain_length(frame.data(), frame.size());
        ADD_FAILURE() << "a frame of 1 GiB passed a window of 1 MiB";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("larger than the window of 1048576 bytes"));
    }
    // A frame within the window passes.
    const std::string small = zstd_frame(std::string(1 << 20, 's'));
    EXPECT_EQ(reader.plain_length(small.data(), small.size()), 1u << 20);

    // The window of every receiver is the largest a sender may use: a frame
    // of that size passes, one byte more is refused, and so is a length
    // field above its compression bound.
    net::BlockReader any_sender(4ull << 30, 1, NetConfig::max_buffer_size);
    const std::string largest = frame_announcing(NetConfig::max_buffer_size);
    EXPECT_EQ(any_sender.plain_length(largest.data(), largest.size()), NetConfig::max_buffer_size);
    const std::string above = frame_announcing(NetConfig::max_buffer_size + 1);
    EXPECT_THROW(any_sender.plain_length(above.data(), above.size()), std::runtime_error);
    EXPECT_NO_THROW(any_sender.check_length(Buffer::max_wire_block()));
    EXPECT_THROW(any_sender.check_length(Buffer::max_wire_block() + 1), std::runtime_error);
}

TEST(BufferReceive, ATooLongLengthIsRefusedBeforeItsBytesAreRead)
{
    testkit::TempDir dir;
    TlsPair pair;
    NetConfig config;
    net_test::net_settings(config);
    Buffer receiver(pair.server, dir / "in.part", 1000000, 1, &config);
    receiver.start_receive();
    // The length announces 2^40 bytes and some follow; none of them is read.
    asio::write(pair.client, asio::buffer(le64(1ULL << 40) + std::string(4096, 'q')));
    receiver.join();
    EXPECT_TRUE(receiver.aborted);
    EXPECT_EQ(receiver.wire_bytes, 8u);
}

TEST(BufferReceive, CreatesItsFileAfreshAndNeverFollowsWhatIsPlantedThere)
{
    testkit::TempDir dir;
    const std::string content = net_test::log_like(200000);
    testkit::write_file(dir / "source", content);
    testkit::write_file(dir / "victim", "keep me");
    const std::string target = dir / "in.part";

    // A link planted at the name: removed, the file made in its place.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), target.c_str()), 0);
    Outcome outcome = transfer(dir / "source", target, content.size(), 1);
    EXPECT_FALSE(outcome.received.aborted) << outcome.received.error;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(testkit::read_file(target) == content);
    EXPECT_EQ(testkit::read_file(dir / "victim"), "keep me");

    // A longer file left over at the name is replaced, not overwritten in part.
    testkit::write_file(target, std::string(500000, 'o'));
    outcome = transfer(dir / "source", target, content.size(), 0);
    EXPECT_FALSE(outcome.received.aborted) << outcome.received.error;
    EXPECT_TRUE(testkit::read_file(target) == content);

    // No folder to create it in.
    outcome = transfer(dir / "source", dir / "missing/in.part", content.size(), 1);
    EXPECT_TRUE(outcome.received.aborted);
    EXPECT_THAT(outcome.received.error, StartsWith("cannot create " + (dir / "missing/in.part")));
}

TEST(BufferReceive, NoRoomForTheFileAbortsBeforeAnyByteIsStored)
{
    testkit::TempDir dir;
    const std::string content = net_test::log_like(3 * 1048576);
    testkit::write_file(dir / "source", content);
    // Files may not grow beyond 1 MiB for this process: the reservation fails
    // as it would on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1048576;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome outcome = transfer(dir / "source", dir / "in.part", content.size(), 1);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(outcome.received.aborted);
    EXPECT_THAT(outcome.received.error,
                StartsWith("cannot reserve " + std::to_string(content.size()) + " bytes"));
    EXPECT_EQ(outcome.received.remaining, content.size());
}

TEST(BufferSend, LocalAndStreamFailuresAbortWithTheirText)
{
    testkit::TempDir dir;
    const std::string content = net_test::log_like(300000);
    testkit::write_file(dir / "source", content);
    struct Case {
        std::string name;
        std::string source;
        uint64_t size;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"missing file", dir / "nothing", 1000, "cannot open " + (dir / "nothing")},
        // The file shrank after its size was taken.
        {"file shorter than its size", dir / "source", content.size() + 10,
         "file " + (dir / "source") + " ended after 300000 of 300010 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair pair;
        NetConfig config;
        net_test::net_settings(config);
        Buffer sender(pair.client, c.source, c.size, 1, &config);
        sender.start_send();
        sender.join();
        EXPECT_TRUE(sender.aborted);
        EXPECT_THAT(sender.error_text, StartsWith(c.error_start));
        EXPECT_TRUE(sender.stage1_done);
        EXPECT_TRUE(sender.stage2_done);
    }

    // The peer goes away while blocks are being written.
    const std::string big = net_test::log_like(8 * 1048576);
    testkit::write_file(dir / "big", big);
    TlsPair pair;
    NetConfig config;
    net_test::net_settings(config);
    Buffer sender(pair.client, dir / "big", big.size(), 0, &config);
    TlsPair::drop(pair.server);
    sender.start_send();
    sender.join();
    EXPECT_TRUE(sender.aborted);
    EXPECT_THAT(sender.error_text, StartsWith("write"));
}

TEST(FirstError, OnlyTheFirstOfManyClaimsIsKept)
{
    net::FirstError error;
    EXPECT_FALSE(error.claimed());
    EXPECT_EQ(error.text(), "");
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            if (error.claim("failure " + std::to_string(i)))
                ++winners;
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(error.claimed());
    EXPECT_THAT(error.text(), testing::MatchesRegex("failure [0-7]"));
    EXPECT_FALSE(error.claim("later"));
    EXPECT_THAT(error.text(), testing::MatchesRegex("failure [0-7]"));
}

// A peer's blocks may be far larger than this host's own window; a ring
// then holds fewer of them, never more bytes than its own windows would
// (or one block alone), whatever pace the file is written at.
TEST(BufferReceive, ARingHoldsNoMoreThanItsOwnWindowsOfAPeersLargerBlocks)
{
    testkit::TempDir dir;
    const uint64_t block_size = 1 << 20;
    std::string script;
    std::string plain;
    for (int i = 0; i < 24; ++i) {
        const std::string block(block_size, static_cast<char>('a' + i));
        script += le64(block.size()) + block;
        plain += block;
    }
    script += le64(0);
    TlsPair pair;
    NetConfig config;
    net_test::net_settings(config, {{"general.buffer_size", "4096"}});
    const std::string target = dir / "in.part";
    Buffer receiver(pair.server, target, plain.size(), 0, &config);
    receiver.start_receive();
    std::thread writer([&] {
        boost::system::error_code ec;
        asio::write(pair.client, asio::buffer(script), ec);
    });
    receiver.join();
    writer.join();
    EXPECT_FALSE(receiver.aborted) << receiver.error_text;
    EXPECT_TRUE(testkit::read_file(target) == plain);
    EXPECT_GT(receiver.peak_ring_bytes.load(), 0u);
    EXPECT_LE(receiver.peak_ring_bytes.load(), std::max<uint64_t>(Buffer::ring_slots * 4096, block_size));
}
