// The speed test between the client and a daemon in this process, with a
// small payload: its line sequence, the files on both sides, and the runs
// that end early.

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "net/messages.h"
#include "net/speed_test.h"
#include "net/tests/net_fixture_helper.h"

namespace {

using namespace net_test;
namespace fs = std::filesystem;
namespace msg = net::msg;

constexpr uint64_t payload = 2000000;

// text as a regular expression that matches it literally.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A line of a figure: text, a number, then unit.
std::string figure_line(const char* text, const char* unit)
{
    return literal(text) + "\\d+" + literal(unit) + "\n";
}

ClientResult speed_test(unsigned short port, const std::string& client_file, const std::string& server_file,
                        const Settings& extra = {})
{
    runtime::Config config("");
    put_client_settings(config, port, extra);
    config.settings.put("test", "0");
    config.settings.put("client-file", client_file);
    config.settings.put("server-file", server_file);
    std::ostringstream out, err;
    net::SpeedTest test(config, out, err);
    test.test_bytes = payload;
    ClientResult r;
    r.status = test.run();
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(SpeedTest, LinesInOrderAndTheFilesOnBothSides)
{
    Daemon daemon;
    testkit::TempDir local;
    const std::string client_file = local / "sample.log";
    const std::string server_file = daemon.dir / "written.bin";
    const ClientResult r = speed_test(daemon.port(), client_file, server_file);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string pattern = figure_line(msg::connection_time, msg::milliseconds) +
                          figure_line(msg::response_time, msg::milliseconds) +
                          figure_line(msg::network_speed, msg::speed_unit) +
                          literal(msg::creating_temp_file + client_file) + "\n" +
                          figure_line(msg::client_disk_speed, msg::speed_unit) +
                          figure_line(msg::server_disk_speed, msg::speed_unit);
    for (int level = 1; level <= 9; ++level)
        pattern += figure_line((msg::compression_speed + std::to_string(level) + msg::level_separator).c_str(),
                               msg::speed_unit);
    pattern += literal(msg::time_test) + "\n" + literal(msg::long_running + std::string("0") + msg::minutes) +
               literal(msg::recommended_level) + "\\d\n" + literal(msg::test_done) + "\n";
    EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << r.out;
    // The daemon's test file was its own, and is gone again.
    EXPECT_FALSE(fs::exists(fs::symlink_status(server_file)));
    EXPECT_EQ(fs::file_size(client_file), (payload - 1) / 8 * 8);

    // The generated sample compresses as logs do, so the recommendation means something.
    const std::string sample = testkit::read_file(client_file);
    std::string packed(ZSTD_compressBound(sample.size()), '\0');
    const std::size_t n = ZSTD_compress(&packed[0], packed.size(), sample.data(), sample.size(), 1);
    ASSERT_FALSE(ZSTD_isError(n));
    EXPECT_LT(n * 3, sample.size());

    // An existing client file is read, not created again; a test file of
    // the daemon's account left over at the server's name is replaced.
    testkit::write_file(server_file, "left over");
    const ClientResult again = speed_test(daemon.port(), client_file, server_file);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find(msg::creating_temp_file), std::string::npos);
    EXPECT_EQ(sample, testkit::read_file(client_file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(server_file)));
}

TEST(SpeedTest, RunsThatEndEarly)
{
    Daemon daemon;
    testkit::TempDir local;
    struct Row {
        std::string what;
        std::string client_file;
        std::string server_file;
        Settings extra;
        std::string err_begin;
        std::string last_line;
    };
    testkit::write_file(daemon.dir / "victim", "victim");
    fs::create_symlink(daemon.dir / "victim", daemon.dir / "link");
    fs::create_directory(daemon.dir / "folder");
    const std::string long_running_line = msg::long_running + std::string("0") + msg::minutes;
    const std::vector<Row> rows = {
        {"wrong passphrase", local / "a", daemon.dir / "s", {{"general.passphrase", "nope"}},
         msg::connection_error + std::string(msg::refused) + "\n", ""},
        {"client folder missing", local / "none/a", daemon.dir / "s", {}, msg::client_file_invalid + std::string("\n"),
         msg::network_speed},
        {"server file cannot be written", local / "a", daemon.dir / "none/s", {},
         msg::connection_error + std::string("cannot create ") + daemon.dir / "none/s", long_running_line},
        // Nothing at the server's name that the daemon did not create is
        // written to or removed.
        {"server file is a link", local / "a", daemon.dir / "link", {},
         msg::connection_error + daemon.dir / "link is a symbolic link: refused", long_running_line},
        {"server file is a folder", local / "a", daemon.dir / "folder", {},
         msg::connection_error + daemon.dir / "folder is a folder: refused", long_running_line},
    };
    for (const auto& row : rows) {
        const ClientResult r = speed_test(daemon.port(), row.client_file, row.server_file, row.extra);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.err.substr(0, row.err_begin.size()), row.err_begin) << row.what << ": " << r.err;
        if (row.last_line.empty()) {
            EXPECT_EQ(r.out.find(msg::response_time), std::string::npos) << row.what;
        } else {
            const std::size_t last = r.out.rfind('\n', r.out.size() - 2);
            EXPECT_EQ(r.out.substr(last + 1, row.last_line.size()), row.last_line) << row.what << ": " << r.out;
        }
    }
    EXPECT_TRUE(daemon.log_contains(msg::disk_test + std::string("cannot create")));
    EXPECT_EQ(testkit::read_file(daemon.dir / "victim"), "victim");
    EXPECT_TRUE(fs::is_symlink(daemon.dir / "link"));
    EXPECT_TRUE(fs::is_directory(daemon.dir / "folder"));
}

}  // namespace
