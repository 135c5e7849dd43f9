/*
 * Exercises runtime::Config in the order a program uses it: parse_command_line, then read_config,
 * then apply_defaults, where the last two fill only keys still unset, so an earlier layer wins and
 * an empty value counts as unset. LayeredConfig supplies the first and last steps. read_config's
 * ini dialect, its refusals and its handling of a missing file are checked on their own, along
 * with ObjectRegistry lookups, the logger's flush when a Config is destroyed and number<T>'s
 * strict decimal parsing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "runtime/config.h"
#include "runtime/messages.h"
#include "tests/testkit/testkit.h"

namespace {

// A program's Config in miniature: "--key=value" options on the command line
// and a few defaults, so the three layers can be exercised together.
class LayeredConfig : public runtime::Config {
public:
    using runtime::Config::Config;

    // Accepts only arguments of the form --key=value and returns 1, or -1 at the first other
    // argument. For "--general.k6=cli" eq is 12, so the key is substr(2, 10), "general.k6", and
    // the value is "cli"; any later '=' stays in the value.
    int parse_command_line(int argc, char** argv) override
    {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            // rfind with position 0 is a prefix test: it finds "--" only at the very start.
            if (arg.rfind("--", 0) != 0 || eq == std::string::npos)
                return -1;
            settings.put(arg.substr(2, eq - 2), arg.substr(eq + 1));
        }
        return 1;
    }

    int apply_defaults() override
    {
        // fill leaves any key that already has a non-empty value, which is what lets defaults lose
        // to both other layers.
        for (const auto& key : defaulted_keys)
            fill(key, "default");
        return 0;
    }

    std::vector<std::string> defaulted_keys;
};

int parse(runtime::Config& config, std::vector<std::string> args)
{
    // argv[0] is skipped by parse_command_line, so a program name goes first.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    // The pointers reach into args, the by-value copy, which is not changed again and outlives the
    // call.
    for (auto& a : args)
        argv.push_back(&a[0]);
    return config.parse_command_line(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

// Every combination of (absent, empty, set) on the command line and in the
// file, each under its own key, run through all three layers at once.
TEST(ConfigLayering, CommandLineBeatsFileBeatsDefaultAndEmptyCountsAsUnset)
{
    enum Source { absent, empty, given };
    struct Row {
        Source cli;
        Source file;
        std::string expected;
    };
    // Row i uses key k<i>, so all nine combinations share one command line and one file.
    const std::vector<Row> rows = {
        {absent, absent, "default"}, {absent, empty, "default"}, {absent, given, "file"},
        {empty, absent, "default"},  {empty, empty, "default"},  {empty, given, "file"},
        {given, absent, "cli"},      {given, empty, "cli"},      {given, given, "cli"},
    };

    testkit::TempDir dir;
    std::string ini = "[general]\n";
    std::vector<std::string> args;
    LayeredConfig config(dir / "prog.conf");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        config.defaulted_keys.push_back("general." + key);
        // An empty value is passed as "--general.k3=", with nothing after the '='.
        if (rows[i].cli != absent)
            args.push_back("--general." + key + "=" + (rows[i].cli == given ? "cli" : ""));
        if (rows[i].file != absent)
            ini += key + " = " + (rows[i].file == given ? "file" : "") + "\n";
    }
    testkit::write_file(dir / "prog.conf", ini);

    // The order the layers must run in: command line, then the file, then defaults.
    ASSERT_EQ(1, parse(config, args));
    ASSERT_EQ(0, config.read_config());
    ASSERT_EQ(0, config.apply_defaults());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i].expected, config.settings.get<std::string>("general.k" + std::to_string(i)));
    }
    // The constructor stores its path under configfile, beside the sections.
    EXPECT_EQ(dir / "prog.conf", config.settings.get<std::string>("configfile"));
}

TEST(ConfigReadIni, SyntaxErrorsNameFileAndLineAndMergeNothing)
{
    struct Row {
        std::string tail;   // appended after two valid lines
        int line;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"[broken\n", 3, "unmatched '['"},
        {"[general]\n", 3, "duplicate section name"},
        {"just some words\n", 3, "'=' character not found in line"},
        {"  = value\n", 3, "key expected"},
        {"\n; comment\nname = again\n", 5, "duplicate key name"},
        {"[other]\nx = 1\n[other]\n", 5, "duplicate section name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason + " / " + row.tail);
        testkit::TempDir dir;
        const std::string path = dir / "bad.conf";
        testkit::write_file(path, "[general]\nname = fromfile\n" + row.tail);
        runtime::Config config(path);
        // Put before reading, it must survive the failed read unchanged.
        config.settings.put("general.port", "1");

        testing::internal::CaptureStderr();
        const int rc = config.read_config();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(-1, rc);
        EXPECT_EQ(runtime::msg::config_read_failed + path + "(" + std::to_string(row.line) + "): " +
                      row.reason + "\n",
                  err);
        // The valid name line is absent too: nothing from a file with an error is merged.
        EXPECT_FALSE(config.settings.get_optional<std::string>("general.name"));
        EXPECT_EQ("1", config.settings.get<std::string>("general.port"));
    }
}

TEST(ConfigReadIni, MissingConfigfileKeyIsAnError)
{
    runtime::Config config("unused.conf");
    // Without configfile, read_config cannot know what to read and fails, reporting the missing
    // path.
    config.settings.erase("configfile");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, config.read_config());
    EXPECT_EQ(std::string(runtime::msg::config_read_failed) + "No such node (configfile)\n",
              testing::internal::GetCapturedStderr());
}

TEST(ConfigReadIni, NoRegularFileGivesZeroAndLeavesSettings)
{
    testkit::TempDir dir;
    boost::filesystem::create_directory(dir / "conf.d");
    // A missing file, a directory and an empty path all count as no regular file: 0, no message,
    // settings untouched.
    for (const std::string& path : {dir / "missing.conf", dir / "conf.d", std::string()}) {
        SCOPED_TRACE("configfile '" + path + "'");
        runtime::Config config(path);
        config.settings.put("general.port", "7");
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, config.read_config());
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // Two entries: configfile and general.
        EXPECT_EQ(2u, config.settings.size());
        EXPECT_EQ("7", config.settings.get<std::string>("general.port"));
    }
}

TEST(ConfigReadIni, DialectDetails)
{
    testkit::TempDir dir;
    testkit::write_file(dir / "d.conf",
                        "top = above any section\n"
                        "# hash comment\n"
                        "\t; semicolon comment after blanks\n"
                        "  [ general ]  trailing text after the bracket\n"
                        "  spaced   =   two  inner  blanks   \n"
                        "url = a=b=c\n"
                        "quoted = \"x\" ; not a comment\n"
                        "empty =\n"
                        "[web]\n"
                        "spaced = other section\n"
                        "[nothing]\n");
    runtime::Config config(dir / "d.conf");
    // The file shows the dialect: blanks around section names and any text after ']' are dropped,
    // and '#' and ';' lines, even indented, are comments.
    ASSERT_EQ(0, config.read_config());

    // Blanks around the value go; blanks inside it stay.
    EXPECT_EQ("two  inner  blanks", config.settings.get<std::string>("general.spaced"));
    // Only the first '=' splits key from value.
    EXPECT_EQ("a=b=c", config.settings.get<std::string>("general.url"));
    // A ';' after a value is part of it, and quotes are kept as written.
    EXPECT_EQ("\"x\" ; not a comment", config.settings.get<std::string>("general.quoted"));
    EXPECT_EQ("", config.settings.get<std::string>("general.empty"));
    // An empty value is stored, yet is_set reports it unset.
    EXPECT_FALSE(config.is_set("general.empty"));
    // The same key in two sections gives two separate settings.
    EXPECT_EQ("other section", config.settings.get<std::string>("web.spaced"));
    // A key above the first section has no effect anywhere.
    EXPECT_FALSE(config.settings.get_optional<std::string>("top"));
    EXPECT_FALSE(config.settings.get_child_optional("top"));

    std::vector<std::string> top_level;
    for (const auto& child : config.settings)
        top_level.push_back(child.first);
    // The section with no keys adds nothing, and the order is that of first insertion.
    EXPECT_THAT(top_level, testing::ElementsAre("configfile", "general", "web"));
}

TEST(ConfigReadIni, ReadingTwiceFillsOnlyWhatIsStillUnset)
{
    // The service host merges the file a second time after start-up.
    testkit::TempDir dir;
    testkit::write_file(dir / "s.conf", "[general]\na = file\nb = file\n");
    LayeredConfig config(dir / "s.conf");
    config.defaulted_keys = {"general.a", "general.c"};
    ASSERT_EQ(1, parse(config, {"--general.b=cli"}));
    ASSERT_EQ(0, config.read_config());
    ASSERT_EQ(0, config.apply_defaults());
    // The rewritten file changes a and b and adds c and d; only d is still unset when it is read
    // again.
    testkit::write_file(dir / "s.conf", "[general]\na = changed\nb = changed\nc = changed\nd = new\n");
    ASSERT_EQ(0, config.read_config());
    EXPECT_EQ("file", config.get("general.a"));
    EXPECT_EQ("cli", config.get("general.b"));
    EXPECT_EQ("default", config.get("general.c"));
    EXPECT_EQ("new", config.get("general.d"));
}

TEST(ObjectRegistry, FirstInsertWinsAndMissingNameThrows)
{
    runtime::ObjectRegistry registry;
    int first = 1;
    int second = 2;
    std::string other = "x";
    registry.insert("Repo", &first);
    // A second insert under a name already held is ignored.
    registry.insert("Repo", &second);
    registry.insert("MemFile", &other);

    EXPECT_EQ(&first, registry.lookup("Repo"));
    EXPECT_EQ(1, *registry.get<int>("Repo"));
    EXPECT_EQ(&other, registry.get<std::string>("MemFile"));
    EXPECT_THROW(registry.lookup("Pusher"), std::out_of_range);
    // Lookup is exact and case-sensitive, throwing std::out_of_range for a name never inserted.
    EXPECT_THROW(registry.lookup("repo"), std::out_of_range);
}

TEST(ConfigLifetime, DestructionWritesEveryQueuedLogLine)
{
    testkit::TempDir dir;
    {
        runtime::Config config(dir / "none.conf");
        ASSERT_EQ(0, config.logger.init("p.log", dir.path(), 1u << 30, 9, 1));
        for (int i = 0; i < 100; ++i)
            config.logger.error("line " + std::to_string(i));
    }
    // The file is read only after the Config, and with it the logger, has been destroyed; every
    // queued line must be on disk by then.
    const std::string text = testkit::read_file(dir / "p.log");
    std::size_t lines = 0;
    // Each line ends in CRLF; the search resumes two bytes past each pair found.
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(100u, lines);
    EXPECT_NE(std::string::npos, text.find("[error] line 99\r\n"));
}

// Settings read as numbers: the whole text is a decimal number of the type's
// range, anything else is refused with a message that names key and text.
TEST(ConfigNumber, WholeDecimalTextOfTheTypesRangeOrAnError)
{
    struct Row {
        const char* text;   // nullptr: key absent
        bool ok;
        uint64_t unsigned_value;
        bool signed_ok;
        long long signed_value;
    };
    // Columns: the text, whether number<uint64_t> accepts it and its result, then the same for
    // number<long long>; absent and empty both give the fallbacks 77 and -7.
    const std::vector<Row> rows = {
        {nullptr, true, 77, true, -7},   // absent: fallback
        {"", true, 77, true, -7},        // empty counts as unset
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"007", true, 7, true, 7},
        {"18446744073709551615", true, UINT64_MAX, false, 0},
        {"18446744073709551616", false, 0, false, 0},
        {"9223372036854775807", true, 9223372036854775807ULL, true, 9223372036854775807LL},
        {"-1", false, 0, true, -1},
        {"+1", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"1 ", false, 0, false, 0},
        {"1M", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"1.5", false, 0, false, 0},
        {"-", false, 0, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? std::string("'") + row.text + "'" : std::string("absent"));
        runtime::Config config("unused.conf");
        if (row.text)
            config.settings.put("general.size", row.text);
        // Text of the invalid_argument that a refused text must carry.
        const std::string refusal = std::string("setting general.size is not a number: ") + (row.text ? row.text : "");
        if (row.ok) {
            EXPECT_EQ(row.unsigned_value, config.number<uint64_t>("general.size", 77));
        } else {
            // try and catch rather than EXPECT_THROW, so the message can be compared too.
            try {
                config.number<uint64_t>("general.size", 77);
                ADD_FAILURE() << "accepted as unsigned";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(refusal, e.what());
            }
        }
        if (row.signed_ok)
            EXPECT_EQ(row.signed_value, config.number<long long>("general.size", -7));
        else
            EXPECT_THROW(config.number<long long>("general.size", -7), std::invalid_argument);
    }
}
