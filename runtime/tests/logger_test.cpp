#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "runtime/log_line.h"
#include "runtime/logger.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t never_rotate = uint64_t(1) << 40;

// Records of a log file, each without its "\r\n"; fails the test when the
// text does not end with a line end.
std::vector<std::string> records(const std::string& path)
{
    const std::string text = testkit::read_file(path);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        out.push_back(text.substr(start, end - start));
    EXPECT_EQ(text.size(), start) << "text after the last line end in " << path;
    return out;
}

// The text of a record after its timestamp and blank.
std::string body(const std::string& record)
{
    const auto blank = record.find(' ');
    return blank == std::string::npos ? record : record.substr(blank + 1);
}

std::vector<std::string> bodies(const std::string& path)
{
    std::vector<std::string> out;
    for (const auto& r : records(path))
        out.push_back(body(r));
    return out;
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::size_t thread_count()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"),
                                                  fs::directory_iterator()));
}

// Waits (bounded) until every thread of this process but the caller sleeps
// on a condition without a time limit: the writer, with nothing queued and
// nothing to flush, waits for the next line. False when it does not get
// there, or when there is no other thread.
bool writer_waits_for_a_line()
{
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    return testkit::wait_until(
        [&] {
            std::size_t waiting = 0;
            for (const pid_t tid : testkit::thread_ids(::getpid())) {
                if (tid == self)
                    continue;
                const auto call = testkit::blocked_call(::getpid(), tid);
                // The fourth argument of a futex wait is its time limit.
                if (!call || call->number != SYS_futex || call->args[3] != 0)
                    return false;
                ++waiting;
            }
            return waiting > 0;
        },
        10s);
}

}  // namespace

TEST(LoggerLevels, EachLevelWritesItsMethods)
{
    struct Row {
        int level;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {-1, {"plain"}},
        {0, {"plain"}},
        {1, {"plain", "[error] e"}},
        {2, {"plain", "[error] e", "[warning] w"}},
        {3, {"plain", "[error] e", "[warning] w"}},
        {4, {"plain", "[error] e", "[warning] w", "[debug] d"}},
        {5, {"plain", "[error] e", "[warning] w", "[debug] d", "[trace] t"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        testkit::TempDir dir;
        runtime::Logger log;
        ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, row.level));
        log.write("plain");
        log.error("e");
        log.warning("w");
        log.debug("d");
        log.trace("t");
        log.stop();
        EXPECT_EQ(row.expected, bodies(dir / "x.log"));
    }
}

TEST(LoggerFormat, TimestampIsIsoBasicWithMicrosecondsOmittedWhenZero)
{
    const auto at = [](int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return t;
    };
    const std::tm t = at(2017, 1, 27, 9, 5, 3);
    EXPECT_EQ("20170127T090503.004215", runtime::LogLine::format_time(t, 4215));
    EXPECT_EQ("20170127T090503", runtime::LogLine::format_time(t, 0));
    EXPECT_EQ("20170127T090503.000001", runtime::LogLine::format_time(t, 1));
    EXPECT_EQ("20170127T090503.999999", runtime::LogLine::format_time(t, 999999));
    EXPECT_EQ("19991231T235959.500000", runtime::LogLine::format_time(at(1999, 12, 31, 23, 59, 59), 500000));
}

TEST(LoggerFormat, LineIsLocalTimeBlankTextCrLf)
{
    testkit::TempDir dir;
    runtime::Logger log;
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 5));
    // The precise clock, as the logger reads it: time() reads a coarse clock
    // that can still show the previous second.
    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    log.error("something failed: 42");
    log.write("");
    log.stop();
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

    const auto recs = records(dir / "x.log");
    ASSERT_EQ(2u, recs.size());
    const std::regex line(R"((\d{8}T\d{6})(\.\d{6})? \[error\] something failed: 42)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(recs[0], m, line)) << recs[0];
    EXPECT_NE(".000000", m[2].str());
    // The stamp is local time, within the seconds around the call.
    std::set<std::string> plausible;
    for (std::time_t s = before; s <= after; ++s) {
        std::tm local{};
        localtime_r(&s, &local);
        plausible.insert(runtime::LogLine::format_time(local, 0));
    }
    EXPECT_THAT(plausible, testing::Contains(m[1].str()));
    EXPECT_TRUE(std::regex_match(recs[1], std::regex(R"(\d{8}T\d{6}(\.\d{6})? )")));
}

TEST(LoggerFormat, OverlongTextIsCutToOneSlotButKeepsItsLineEnd)
{
    testkit::TempDir dir;
    runtime::Logger log;
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 0));
    log.write(std::string(1500, 'a'));
    log.write("next");
    // A line of exactly one slot is left whole.
    const std::size_t stamp_len = 22;   // "YYYYMMDDTHHMMSS.uuuuuu"
    log.write(std::string(runtime::Logger::slot_size - stamp_len - 3, 'b'));
    log.stop();

    const std::string text = testkit::read_file(dir / "x.log");
    const auto first_end = text.find("\r\n");
    ASSERT_EQ(runtime::Logger::slot_size - 2, first_end);
    const auto recs = records(dir / "x.log");
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(std::string(runtime::Logger::slot_size - 2 - (recs[0].find(' ') + 1), 'a'), body(recs[0]));
    EXPECT_EQ("next", body(recs[1]));
    if (recs[2].find('.') != std::string::npos) {   // the stamp had its fraction
        EXPECT_EQ(runtime::Logger::slot_size - 2, recs[2].size());
    }
    EXPECT_EQ(std::string(runtime::Logger::slot_size - stamp_len - 3, 'b'), body(recs[2]));
}

TEST(LoggerFormat, EscapedValuesCannotEndOrForgeALine)
{
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"", ""},
        {"a\r\n20990101T000000 forged", "a\\r\\n20990101T000000 forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const std::string written = runtime::LogLine::escaped(c.value);
        EXPECT_EQ(written, c.written) << c.value;
        for (char ch : written)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.value;
    }
}

TEST(LoggerEcho, EchoCopiesEachLineToStandardOutput)
{
    testkit::TempDir dir;
    runtime::Logger log;
    log.set_echo(true);
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 1, 1));
    testing::internal::CaptureStdout();
    log.error("seen twice");
    log.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testkit::read_file(dir / "x.log"), out);
    EXPECT_THAT(out, testing::EndsWith(" [error] seen twice\r\n"));
}

TEST(LoggerRotation, NumberingAndRemovalFollowMaxLogs)
{
    // rotation_size 1: every line rotates before it is written, so the number
    // of lines is the number of rotations.
    struct Row {
        uint64_t max_logs;
        int rotations;
        std::vector<std::string> existing;   // files present before start
        std::set<std::string> expected;
    };
    const std::string L = "zovnetd.log";
    const std::vector<Row> rows = {
        {9, 1, {}, {L, L + "1"}},
        {9, 8, {}, {L, L + "1", L + "2", L + "3", L + "4", L + "5", L + "6", L + "7", L + "8"}},
        {9, 9, {}, {L, L + "2", L + "3", L + "4", L + "5", L + "6", L + "7", L + "8", L + "9"}},
        {9, 12, {}, {L, L + "5", L + "6", L + "7", L + "8", L + "9", L + "10", L + "11", L + "12"}},
        {1, 1, {}, {L, L + "1"}},
        {1, 3, {}, {L, L + "3"}},
        {0, 3, {}, {L, L + "3"}},
        // Counted but never removed: names that contain the file name
        // without a number after it.
        {3, 1, {L + ".old"}, {L, L + ".old", L + "1"}},
        {3, 4, {L + ".old"}, {L, L + ".old", L + "4"}},
        {3, 2, {L + "99999999999", "other.txt"}, {L, L + "99999999999", L + "2", "other.txt"}},
        // Numbers go on from the largest present, removal takes the smallest.
        {3, 1, {L + "7", L + "40"}, {L, L + "40", L + "41"}},
        {9, 1, {L + "7", L + "40"}, {L, L + "7", L + "40", L + "41"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("max_logs " + std::to_string(row.max_logs) + ", rotations " +
                     std::to_string(row.rotations) + ", existing " + std::to_string(row.existing.size()));
        testkit::TempDir dir;
        for (const auto& name : row.existing)
            testkit::write_file(dir / name, "kept\n");
        runtime::Logger log;
        ASSERT_EQ(0, log.init(L, dir.path(), 1, row.max_logs, 0));
        for (int i = 1; i <= row.rotations; ++i)
            log.write("line " + std::to_string(i));
        log.stop();
        ASSERT_FALSE(log.aborted());
        EXPECT_EQ(row.expected, names_in(dir.path()));
        EXPECT_EQ(std::vector<std::string>{"line " + std::to_string(row.rotations)}, bodies(dir / L));
    }
}

TEST(LoggerRotation, TriggeringLineOpensTheNewFileAndIsNotCounted)
{
    testkit::TempDir dir;
    const std::string text(100, 'x');   // a line is 119 or 126 bytes
    testkit::write_file(dir / "x.log", std::string(200, 'p'));
    runtime::Logger log;
    ASSERT_EQ(0, log.init("x.log", dir.path(), 260, 9, 0));
    for (int i = 1; i <= 7; ++i)
        log.write(std::to_string(i) + text);
    log.stop();

    // The existing 200 bytes count: the first line already rotates.
    EXPECT_EQ(std::string(200, 'p'), testkit::read_file(dir / "x.log1"));
    auto numbers = [&](const std::string& name) {
        std::vector<std::string> out;
        for (const auto& b : bodies(dir / name))
            out.push_back(b.substr(0, 1));
        return out;
    };
    // Line 1 opens the new file uncounted, 2 and 3 make at most 252 bytes,
    // line 4 rotates again; counting the triggering line would give {1, 2}.
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), numbers("x.log2"));
    EXPECT_EQ((std::vector<std::string>{"4", "5", "6"}), numbers("x.log3"));
    EXPECT_EQ((std::vector<std::string>{"7"}), numbers("x.log"));
}

TEST(LoggerRotation, FailedRenameReportsOnStderrAndEndsLogging)
{
    testkit::TempDir dir;
    // The rotation target is a folder with something in it: rename fails
    // even for root.
    fs::create_directory(dir / "x.log1");
    testkit::write_file(dir / "x.log1/inside", "busy");
    runtime::Logger log;
    ASSERT_EQ(0, log.init("x.log", dir.path(), 1, 9, 1));
    testing::internal::CaptureStderr();
    log.error("first line");
    const bool aborted = testkit::wait_until([&] { return log.aborted(); }, 10s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(aborted);
    EXPECT_THAT(err, testing::StartsWith(runtime::msg::log_writer_failed));
    EXPECT_THAT(err, testing::EndsWith("\n"));
    EXPECT_GT(err.size(), std::string(runtime::msg::log_writer_failed).size() + 1);

    // Every further line is dropped, without blocking even past 32 lines,
    // and a restart does not bring logging back.
    for (int i = 0; i < 100; ++i)
        log.error("dropped " + std::to_string(i));
    log.restart();
    log.error("still dropped");
    log.stop();
    EXPECT_EQ("", testkit::read_file(dir / "x.log"));
    EXPECT_EQ((std::set<std::string>{"x.log", "x.log1"}), names_in(dir.path()));
}

TEST(LoggerLifecycle, StopWritesEveryQueuedLineFirst)
{
    testkit::TempDir dir;
    runtime::Logger log;
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 0));
    std::size_t expected = 0;
    for (int round = 0; round < 20; ++round) {
        if (round > 0)
            log.restart();
        // The burst lands while the writer waits for a line.
        ASSERT_TRUE(writer_waits_for_a_line()) << "round " << round;
        for (int i = 0; i < runtime::Logger::slot_count; ++i)
            log.write("round " + std::to_string(round) + " line " + std::to_string(i));
        log.stop();
        expected += runtime::Logger::slot_count;
        ASSERT_EQ(expected, records(dir / "x.log").size()) << "round " << round;
    }
    EXPECT_EQ("round 19 line 31", bodies(dir / "x.log").back());
}

TEST(LoggerLifecycle, RestartKeepsOneWriterAndLineOrder)
{
    testkit::TempDir dir;
    runtime::Logger log;
    const std::size_t base = thread_count();
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 0));
    EXPECT_EQ(base + 1, thread_count());
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::to_string(i));
        log.write(expected.back());
        if (i % 20 == 0)
            log.restart();
    }
    EXPECT_EQ(base + 1, thread_count());
    log.stop();
    EXPECT_TRUE(testkit::wait_until([&] { return thread_count() == base; }, 10s));
    log.restart();
    EXPECT_EQ(base + 1, thread_count());
    log.restart();
    log.write("after");
    expected.push_back("after");
    log.stop();
    EXPECT_EQ(expected, bodies(dir / "x.log"));
}

TEST(LoggerLifecycle, LinesWaitForTheWriterAndAStoppedLoggerCanStartAgain)
{
    testkit::TempDir dir;
    runtime::Logger log;
    // Before init there is no writer: 32 lines wait in their slots, and the
    // ones beyond that are dropped rather than blocking the caller.
    for (int i = 0; i < 40; ++i)
        log.write("early " + std::to_string(i));
    // Stopped before it ever ran: init's writer drains and ends at once,
    // and restart must still bring up a new one.
    log.stop();
    const std::size_t base = thread_count();
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 0));
    ASSERT_TRUE(testkit::wait_until([&] { return thread_count() == base; }, 10s));
    log.restart();
    EXPECT_EQ(base + 1, thread_count());
    log.write("late");
    log.stop();
    const auto got = bodies(dir / "x.log");
    ASSERT_EQ(33u, got.size());
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ("early " + std::to_string(i), got[i]);
    EXPECT_EQ("late", got.back());
}

TEST(LoggerLifecycle, FullRingWithoutWriterDropsLinesFromManyThreadsAndLeavesNoGap)
{
    testkit::TempDir dir;
    runtime::Logger log;
    // No writer yet: eight threads race for the 32 slots; every call returns,
    // and a line that did not get a slot leaves no hole the writer would
    // stop at.
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i)
                log.write("t" + std::to_string(t) + " n" + std::to_string(i));
        });
    }
    for (auto& w : workers)
        w.join();
    ASSERT_EQ(0, log.init("x.log", dir.path(), never_rotate, 9, 0));
    for (int i = 0; i < 100; ++i)
        log.write("after " + std::to_string(i));
    log.stop();
    const auto got = bodies(dir / "x.log");
    ASSERT_EQ(132u, got.size());
    const std::regex early(R"(t[0-7] n\d+)");
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(std::regex_match(got[i], early)) << got[i];
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ("after " + std::to_string(i), got[32 + i]);
}

TEST(LoggerLifecycle, InitFailsWithoutFolderOrLiveFileAndKeepsValues)
{
    testkit::TempDir dir;
    const std::size_t base = thread_count();
    {
        runtime::Logger log;
        EXPECT_EQ(-1, log.init("zovnetd.log", dir / "nofolder", 1234, 3, 4));
        EXPECT_EQ(4, log.level());
        EXPECT_EQ("zovnetd.log", log.file_name());
        EXPECT_EQ(dir / "nofolder", log.dir());
        EXPECT_EQ(1234u, log.rotation_size());
        EXPECT_EQ(3u, log.max_logs());
        EXPECT_FALSE(fs::exists(dir / "nofolder"));
        EXPECT_EQ(base, thread_count());
    }
    {
        // The live file's name is taken by a folder.
        fs::create_directory(dir / "x.log");
        runtime::Logger log;
        EXPECT_EQ(-1, log.init("x.log", dir.path(), 1234, 3, 2));
        EXPECT_EQ(2, log.level());
        EXPECT_EQ(base, thread_count());
    }
    {
        // A plain file where the folder should be.
        testkit::write_file(dir / "plain", "");
        runtime::Logger log;
        EXPECT_EQ(-1, log.init("x.log", dir / "plain", 1234, 3, 2));
    }
}

TEST(LoggerConcurrency, LinesFromEightThreadsArriveWholeAndInOrderPerThread)
{
    testkit::TempDir dir;
    runtime::Logger log;
    // Small files so rotations happen while the threads write.
    ASSERT_EQ(0, log.init("x.log", dir.path(), 200000, 100000, 4));
    const int threads = 8;
    const int per_thread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log, t] {
            for (int i = 0; i < per_thread; ++i)
                log.debug("t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                          std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + t)));
        });
    }
    for (auto& w : workers)
        w.join();
    log.stop();
    ASSERT_FALSE(log.aborted());

    // Read the series oldest first: x.log1, x.log2, ..., then x.log.
    std::vector<std::string> files;
    for (int n = 1; fs::exists(dir / ("x.log" + std::to_string(n))); ++n)
        files.push_back(dir / ("x.log" + std::to_string(n)));
    files.push_back(dir / "x.log");
    EXPECT_GT(files.size(), 5u);
    EXPECT_EQ(names_in(dir.path()).size(), files.size());

    const std::regex line(R"(\d{8}T\d{6}(\.\d{6})? \[debug\] t(\d) n(\d+) ([a-h]*))");
    std::vector<int> next(threads, 0);
    std::size_t total = 0;
    for (const auto& file : files) {
        for (const auto& rec : records(file)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(rec, m, line)) << rec;
            const int t = std::stoi(m[2]);
            const int n = std::stoi(m[3]);
            ASSERT_EQ(next[t], n) << "thread " << t;
            ASSERT_EQ(std::string(static_cast<std::size_t>(n % 97), static_cast<char>('a' + t)), m[4].str());
            ++next[t];
            ++total;
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(threads * per_thread), total);
}
