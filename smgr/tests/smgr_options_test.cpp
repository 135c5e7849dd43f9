// zovsmgr's command line, defaults and naming rules, through the program.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/messages.h"
#include "smgr/messages.h"
#include "smgr/smgr_config.h"
#include "smgr/tests/smgr_fixture_helper.h"
#include "tests/testkit/testkit.h"

namespace {

namespace msg = smgr::msg;

// One row of the option table: the arguments, the expected exit status and a text each stream must
// contain, where an empty text demands that the stream be completely empty.
struct OptionCase {
    std::string title;
    std::vector<std::string> args;
    int exit_code;
    std::string out_has;   // "" for: standard output is empty
    std::string err_has;   // "" for: standard error is empty
};

// Lets gtest show a case by its title instead of a byte dump of the struct.
void PrintTo(const OptionCase& c, std::ostream* out)
{
    *out << c.title;
}

// The cases share one installation without zovnet, since they only test what zovsmgr makes of its
// arguments.
class SmgrOptions : public testing::TestWithParam<OptionCase> {
protected:
    // Built once before the first case and destroyed after the last, so the set-up and clean-up of
    // SmgrInstall happen once for the whole table.
    static void SetUpTestSuite() { install_ = std::make_unique<smgrtest::SmgrInstall>(false); }
    static void TearDownTestSuite() { install_.reset(); }
    static std::unique_ptr<smgrtest::SmgrInstall> install_;
};

std::unique_ptr<smgrtest::SmgrInstall> SmgrOptions::install_;

// Expected in the help output. no_service marks rows whose arguments pass the checks, so the run
// gets as far as the msg::cannot_connect message instead of a usage error.
const std::string help_caption = "zovsmgr tool, windows service tool";
const std::string no_service = msg::cannot_connect;

TEST_P(SmgrOptions, PrintsWhatItShouldAndEndsWithItsStatus)
{
    const OptionCase& c = GetParam();
    // Runs the real program, so each row checks the exit status and both output streams together.
    const testkit::ModeResult r = install_->smgr(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // A substring match keeps the rows independent of surrounding wording; e.g. the "unknown
    // option" row needs an empty standard output and the error prefix somewhere on standard error.
    if (c.out_has.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.err_has.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
}

// Each generated test is named from its index and title. Most failures end with status 1; an
// account the system rejects at install time must end with 20 instead.
INSTANTIATE_TEST_SUITE_P(
    Table, SmgrOptions,
    testing::Values(
        OptionCase{"no arguments", {}, 1, help_caption, ""},
        OptionCase{"help with a status query", {"-h", "--status", "zovnet"}, 1, no_service, ""},
        OptionCase{"version wins over start", {"-V", "--start", "zovnet"}, 1, "2.0.10.18545", ""},
        OptionCase{"unknown option", {"--bogus"}, 1, "", runtime::msg::error_prefix},
        OptionCase{"install of a full daemon name", {"--install", "zovctl-alpha", "-u", "a", "-p", "b"}, 1, "", ""},
        OptionCase{"install of an unknown name", {"--install", "other", "-u", "a", "-p", "b"}, 1, "", ""},
        OptionCase{"install without account", {"--install", "zovnet", "-p", "b"}, 1, "",
                   msg::account_missing},
        OptionCase{"install without password", {"--install", "zovnet", "-u", "a"}, 1, "",
                   msg::password_missing},
        OptionCase{"usercheck without password", {"--usercheck", "-u", "a"}, 1, "",
                   msg::password_missing},
        OptionCase{"daemon status without a QCF", {"--status", "zovctl"}, 1, "", msg::qcf_missing},
        OptionCase{"seven characters", {"--status", "zovctlX"}, 1, "", msg::qcf_missing},
        OptionCase{"empty QCF", {"--status", "zovctl", "-d", ""}, 1, "", msg::qcf_missing},
        OptionCase{"QCF with a slash", {"--status", "zovctl", "-d", "../etc"}, 1, "", msg::qcf_invalid},
        OptionCase{"QCF with a blank", {"--status", "zovctl", "-d", "a b"}, 1, "", msg::qcf_invalid},
        OptionCase{"QCF of 65 characters", {"--status", "zovctl", "-d", std::string(65, 'q')}, 1, "",
                   msg::qcf_invalid},
        OptionCase{"name with a slash", {"--status", "../zovnet"}, 1, "", msg::name_invalid},
        OptionCase{"status of a missing service", {"--status", "zovnet", "--mode", "GUI"}, 1,
                   msg::block_not_installed, ""},
        OptionCase{"gui in lower case", {"--status", "zovnet", "--mode", "gui"}, 1, no_service, ""},
        OptionCase{"usercheck without an account", {"--usercheck", "-u", "", "-p", ""}, 0,
                   msg::local_system_account, ""},
        OptionCase{"usercheck of an unknown user", {"--usercheck", "-u", "nobody-here-zz", "-p", "x"}, 1, "",
                   msg::account_rejected},
        OptionCase{"install for an unknown user", {"--install", "zovnet", "-u", "nobody-here-zz", "-p", "x"}, 20,
                   "", msg::account_rejected},
        OptionCase{"run from a console", {"-s", "zovnet"}, 1, "", msg::not_a_service}),
    [](const testing::TestParamInfo<OptionCase>& info) { return testkit::case_name(info.index, info.param.title); });

// The test pins the naming rule: letters, digits, '.', '_' and '-' with no punctuation first and a
// length of 1 to 64; separators, blanks, control characters, non-ASCII text and 65 characters are
// refused.
TEST(SmgrNames, AcceptOnlyPlainFileNamesUpTo64Characters)
{
    for (const std::string& good : std::vector<std::string>{"a", "Z9", "zovctl-alpha", "a.b_c-d", std::string(64, 'x')})
        EXPECT_TRUE(smgr::SmgrConfig::valid_name(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", "-a", ".hidden", "_a", "a/b", "a b", "a;b", "a\nb", "ä", std::string(65, 'x')})
        EXPECT_FALSE(smgr::SmgrConfig::valid_name(bad)) << bad;
}

// The daemon naming rule: every spelling of the same QCF lands on one
// service, and the target is the stand-in tool's daemon for that QCF.
TEST(SmgrDefaults, QcfRuleGivesOneServiceName)
{
    // args is a whole argv including the program name; name and qcf are what apply_defaults must
    // derive.
    struct Case {
        std::vector<std::string> args;
        std::string name, qcf;
    };
    // "-d alpha" turns a bare "zovctl" into "zovctl-alpha" and overrides the QCF in "zovctl-beta".
    // "zovctlxalpha" keeps its own name but still yields QCF "alpha". With two actions, the later
    // --stop zovagent decides both mode and service.
    const Case cases[] = {
        {{"zovsmgr", "--status", "zovctl", "-d", "alpha"}, "zovctl-alpha", "alpha"},
        {{"zovsmgr", "--status", "zovctl-alpha"}, "zovctl-alpha", "alpha"},
        {{"zovsmgr", "--status", "zovctl-beta", "-d", "alpha"}, "zovctl-alpha", "alpha"},
        {{"zovsmgr", "--status", "zovctlxalpha"}, "zovctlxalpha", "alpha"},
        {{"zovsmgr", "--start", "zovnet", "--stop", "zovagent"}, "zovagent", ""},
    };
    for (const Case& c : cases) {
        // parse_command_line takes char* like main's argv, so a mutable copy of the words is kept
        // for the pointers to point into.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        smgr::SmgrConfig config;
        // 1 is the result for an accepted command line; the password test shows -1 for a rejected
        // one.
        ASSERT_EQ(config.parse_command_line(static_cast<int>(argv.size()), argv.data()), 1);
        ASSERT_EQ(config.apply_defaults(), 0);
        EXPECT_EQ(config.get("service-name"), c.name);
        EXPECT_EQ(config.get("qcf"), c.qcf);
        // With a QCF, display name, working folder, executable and arguments are all built from
        // it; the other branch checks the agent's fixed defaults.
        if (!c.qcf.empty()) {
            EXPECT_EQ(config.get("service-displayed-name"), "Zovctl-" + c.qcf);
            EXPECT_EQ(config.get("workdir"), "/../standby/");
            EXPECT_EQ(config.get("exe"), "zovctl");
            EXPECT_EQ(config.get("args"), " -D start -d " + c.qcf);
        } else {
            EXPECT_EQ(config.mode(), smgr::SmgrConfig::mode_stop);
            EXPECT_EQ(config.get("exe"), "zovagent");
            EXPECT_EQ(config.get("args"), " -i -d start");
        }
    }
}

// The password can come from the environment instead of the command line.
TEST(SmgrDefaults, PasswordFromTheEnvironmentWhenNotGiven)
{
    // Named strings keep the buffers behind argv alive for both parses.
    std::string a0 = "zovsmgr", a1 = "--usercheck", a2 = "-u", a3 = "someone";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
    ::setenv(smgr::SmgrConfig::password_variable, "from-env", 1);
    smgr::SmgrConfig from_env;
    EXPECT_EQ(from_env.parse_command_line(4, argv), 1);
    EXPECT_EQ(from_env.get("password"), "from-env");
    ::unsetenv(smgr::SmgrConfig::password_variable);
    smgr::SmgrConfig without;
    // The same arguments without -p and without the variable are rejected with -1.
    EXPECT_EQ(without.parse_command_line(4, argv), -1);
}

}  // namespace
