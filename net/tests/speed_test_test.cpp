// The speed test between the client and a daemon in this process, with a
// small payload: its line sequence, the files on both sides, and the runs
// that end early.

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "net/speed_test.h"
#include "net/tests/net_fixture_helper.h"

namespace {

using namespace net_test;
namespace fs = std::filesystem;

constexpr uint64_t payload = 2000000;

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
    std::string pattern =
        "Connection: \\d+ ms\nResponse: \\d+ ms\nNetwork speed test: \\d+ Mb/sec\n"
        "Creating temp file: " + client_file + "\nDisk read speed test, client side: \\d+ Mb/sec\n"
        "Server disk speed test, server side: \\d+ Mb/sec\n";
    for (int level = 1; level <= 9; ++level)
        pattern += "Compression speed test " + std::to_string(level) + " : \\d+ Mb/sec\n";
    pattern += "Time speed test \nLong running test for 0 minute\\(s\\): Please use compression level: 0-\\d\n"
               "done \n";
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
    EXPECT_EQ(again.out.find("Creating temp file"), std::string::npos);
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
    const std::vector<Row> rows = {
        {"wrong passphrase", local / "a", daemon.dir / "s", {{"general.passphrase", "nope"}},
         "Connection error: Incorrect passphrase, connection refused\n", ""},
        {"client folder missing", local / "none/a", daemon.dir / "s", {}, "Argument client-file must be a filename\n",
         "Network speed test: "},
        {"server file cannot be written", local / "a", daemon.dir / "none/s", {},
         "Connection error: cannot create " + daemon.dir / "none/s", "Long running test for 0 minute(s): "},
        // Nothing at the server's name that the daemon did not create is
        // written to or removed.
        {"server file is a link", local / "a", daemon.dir / "link", {},
         "Connection error: " + daemon.dir / "link is a symbolic link: refused", "Long running test for 0 minute(s): "},
        {"server file is a folder", local / "a", daemon.dir / "folder", {},
         "Connection error: " + daemon.dir / "folder is a folder: refused", "Long running test for 0 minute(s): "},
    };
    for (const auto& row : rows) {
        const ClientResult r = speed_test(daemon.port(), row.client_file, row.server_file, row.extra);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.err.substr(0, row.err_begin.size()), row.err_begin) << row.what << ": " << r.err;
        if (row.last_line.empty()) {
            EXPECT_EQ(r.out.find("Response"), std::string::npos) << row.what;
        } else {
            const std::size_t last = r.out.rfind('\n', r.out.size() - 2);
            EXPECT_EQ(r.out.substr(last + 1, row.last_line.size()), row.last_line) << row.what << ": " << r.out;
        }
    }
    EXPECT_TRUE(daemon.log_contains("disk speed test: cannot create"));
    EXPECT_EQ(testkit::read_file(daemon.dir / "victim"), "victim");
    EXPECT_TRUE(fs::is_symlink(daemon.dir / "link"));
    EXPECT_TRUE(fs::is_directory(daemon.dir / "folder"));
}

}  // namespace
