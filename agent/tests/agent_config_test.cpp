/*
 * Tests AgentConfig from the command line through default filling, with each case using a fresh
 * AgentConfig. The parse and apply helpers wrap testkit calls that run the command line under the
 * name "zovagent" and fill defaults. The full flow is parse, then read_config, then apply. Each
 * later layer fills only keys that earlier layers left unset or blank. Success shows as result 1
 * from parse and 0 from apply, and a refusal as -1 from either.
 */
#include "agent/agent_config.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/messages.h"
#include "tests/testkit/config_outcome.h"
#include "tests/testkit/testkit.h"

using agent::AgentConfig;
using testing::HasSubstr;

namespace {

using ParseOutcome = testkit::ConfigOutcome;

// Returns the whole outcome: result, captured standard output in out, and the error text in err.
// The parsed options stay in config for later checks.
ParseOutcome parse(AgentConfig& config, const std::vector<std::string>& args)
{
    return testkit::parse_command_line(config, "zovagent", args);
}

// Fills the defaults and returns only the result code. The error text is copied out only when a
// non-null err pointer is given, so callers that don't care can omit it.
int apply(AgentConfig& config, std::string* err = nullptr)
{
    const testkit::ConfigOutcome outcome = testkit::apply_defaults(config);
    if (err)
        *err = outcome.err;
    return outcome.result;
}

// Usage line that help_text must begin with, followed directly by "\n:\n" before the option list.
const char* const caption =
    "zovagent [-c config_file][-d start | stop | status | killpid][-a remote_address]"
    "[-p remote_port][-e remote_command][-f local_file][-o remote_file]";

}  // namespace

// Each case gives the arguments, the expected mode and the settings that must be set.
// command_line_mismatch returns "" when all of them match. Taken from the cases, the modes are
// start 1, status 2, stop 3, purge 4, clear 5 and killpid 6. A mode of -1 means no option chose
// one.
TEST(AgentConfigCommandLine, OptionsSetModesAndSettings)
{
    const std::vector<testkit::CommandLineCase> cases = {
        {{"-d", "start"}, 1, {}},
        {{"-d", "status"}, 2, {}},
        {{"--daemon", "stop"}, 3, {}},
        {{"-d", "killpid"}, 6, {}},
        {{"-x"}, 5, {}},
        {{"-p", "7"}, 4, {{"purge", "7"}}},
        {{"--purge=12"}, 4, {{"purge", "12"}}},
        // The later writer of "mode" wins: -p over -x over -d.
        {{"-d", "start", "-x"}, 5, {}},
        {{"-x", "-d", "start"}, 5, {}},
        {{"-p", "3", "-x", "-d", "stop"}, 4, {{"purge", "3"}}},
        {{"-r", "/var/lib/agent.db"}, -1, {{"general.repo", "/var/lib/agent.db"}}},
        {{"-c", "other.conf"}, -1, {{"configfile", "other.conf"}}},
        {{"-i"}, -1, {{"no-detach", "1"}}},
        {{"-g"}, -1, {{"debug_out", "true"}}},
        {{"-v"}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Fresh config for each case, so one case's keys cannot satisfy or spoil the next.
        AgentConfig config;
        EXPECT_EQ(testkit::command_line_mismatch(config, "zovagent", c), "");
        // Options not given leave their keys unset for the later layers.
        if (c.settings.empty() || c.settings[0].first != "general.repo") {
            EXPECT_FALSE(config.is_set("general.repo"));
        }
    }
}

// Each refused command line must give result -1 and an err that begins with the listed text.
// "Start" fails next to "start", so the daemon argument is case sensitive. Only the daemon
// refusals also pin the trailing newline. The others check just the error prefix.
TEST(AgentConfigCommandLine, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-d", "Start"},
         std::string(runtime::msg::daemon_argument_invalid) + "\n"},
        {{"-d", "restart"},
         std::string(runtime::msg::daemon_argument_invalid) + "\n"},
        {{"-p", "seven"}, runtime::msg::error_prefix},
        {{"-p"}, runtime::msg::error_prefix},
        {{"-a", "host"}, runtime::msg::error_prefix},
        {{"--unknown"}, runtime::msg::error_prefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        AgentConfig config;
        const ParseOutcome outcome = parse(config, c.args);
        EXPECT_EQ(outcome.result, -1);
        // Prefix comparison: if err is shorter than the expected text, substr yields all of err
        // and the comparison fails as it should.
        EXPECT_EQ(outcome.err.substr(0, c.err.size()), c.err);
    }
}

// An empty command line prints the help text with a newline and returns 1 without choosing a mode.
// The version option behaves the same way with the version line.
TEST(AgentConfigCommandLine, HelpAndVersionOutput)
{
    {
        AgentConfig config;
        const ParseOutcome outcome = parse(config, {});
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.out, AgentConfig::help_text() + "\n");
        EXPECT_EQ(config.mode(), -1);
    }
    {
        // Help does not stop the start.
        AgentConfig config;
        // Help is printed, yet parsing continues, so -d start still sets mode 1.
        const ParseOutcome outcome = parse(config, {"-h", "-d", "start"});
        EXPECT_EQ(outcome.out, AgentConfig::help_text() + "\n");
        EXPECT_EQ(config.mode(), 1);
    }
    {
        AgentConfig config;
        const ParseOutcome outcome = parse(config, {"-V"});
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.out, "2.0.10.18545\n");
        EXPECT_EQ(config.mode(), -1);
    }
    {
        // Options given: no help.
        AgentConfig config;
        // Any option suppresses the automatic help, even one that sets no mode.
        EXPECT_EQ(parse(config, {"-i"}).out, "");
    }
}

TEST(AgentConfigCommandLine, HelpTextListsOptionsInOrder)
{
    const std::string help = AgentConfig::help_text();
    // rfind starting at position 0 can match only at the start, so this checks that help begins
    // with the caption and its ":" line.
    EXPECT_EQ(help.rfind(std::string(caption) + "\n:\n", 0), 0u) << help;
    const char* const entries[] = {
        "-h [ --help ]",      "-p [ --purge ] arg", "-r [ --repo ] arg",    "-x [ --clear ]",
        "-d [ --daemon ] arg", "-c [ --config ] arg", "-V [ --version ]",   "-v [ --verbose ]",
        "-g [ --debug ]",     "-i [ --no-detach ]",
    };
    // Starting at 0 with a strict greater-than also requires the first entry to sit after position
    // 0, which holds because the caption comes first.
    std::size_t last = 0;
    for (const char* entry : entries) {
        const std::size_t at = help.find(entry);
        ASSERT_NE(at, std::string::npos) << entry;
        // Strictly increasing positions pin the listed order of the options in the help text.
        EXPECT_GT(at, last) << entry;
        last = at;
    }
    // Checks a fragment of each option's description, not the full wording.
    for (const char* text : {"Using this parameter will show this full detailed help",
                             "Deletes all finished tasks", "longer than present amount of days.",
                             "Resets repository", "killpid: removes pid of the zovagent daemon",
                             "VARNOCK_BASE/zovagent/conf", "This will display the zovagent Version",
                             "Show verbose output during file copy operations",
                             "Run zovagent interactive."}) {
        EXPECT_THAT(help, HasSubstr(text));
    }
}

TEST(AgentConfigDefaults, EveryDefaultAndTheCommandTableInOrder)
{
    AgentConfig config;
    // Without a non-empty passphrase, apply returns -1, as the passphrase test shows.
    config.settings.put("general.passphrase", "shared secret");
    ASSERT_EQ(apply(config), 0);

    // The settings as the configuration file that would spell them out:
    // every default in the order it is filled, the command table last, and
    // no key besides.
    EXPECT_EQ(testkit::settings_text(config),
              "configfile=conf/zovagent.conf\n"
              "mode=-1\n"
              "pid=0\n"
              "no-detach=0\n"
              "debug_out=false\n"
              "ver=2.0.10.18545\n"
              "os=linux\n"
              "[general]\n"
              "passphrase=shared secret\n"
              "repo=conf/zovagent.db\n"
              "logdir=log\n"
              "rotation_size=104857600\n"
              "max_logs=9\n"
              "debug=0\n"
              "default_www_file=index.html\n"
              "listener_address=0.0.0.0\n"
              "listener_port=7891\n"
              "cert=internal\n"
              "certkey=\n"
              "prikey=internal\n"
              "ca=internal\n"
              "tmpdir=tmp\n"
              "autopurge=100\n"
              "session_timeout=600\n"
              "buffer_size=65536\n"
              "retrycount=1000\n"
              "push_deadline_ms=30000\n"
              "tags= {\"GUI_TAG_START_JSON\":\"---GUI_TAG_START_JSON---\",            "
              "\"GUI_TAG_END_JSON\":\"---GUI_TAG_END_JSON---\",            "
              "\"GUI_TAG_START_ERROR\":\"---GUI_TAG_START_ERROR---\",            "
              "\"GUI_TAG_END_ERROR\":\"---GUI_TAG_END_ERROR---\",            "
              "\"GUI_TAG_START_PROGRESS\":\"---GUI_TAG_START_PROGRESS---\",            "
              "\"GUI_TAG_END_PROGRESS\":\"---GUI_TAG_END_PROGRESS---\"} \n"
              "workdir=../standby\n"
              "[api]\n"
              "get-file=get-file\n"
              "get-host-info=get-host-info\n"
              "launch-updates=launch-updates\n"
              "activate-nosync=zovctl -o activate --force\n"
              "activate-sync=zovctl -o activate --force --nosync\n"
              "apply-logs=zovctl apply\n"
              "create-support-package=zovctl -f support_package\n"
              "csd-new=zovctl --csd\n"
              "qcf-edit-view=zovctl -o setup\n"
              "qcf-edit=zovctl -o setup --action edit\n"
              "delete-qcf=zovctl -f delete_qcf\n"
              "log-gap-report=zovctl -i\n"
              "refresh-control=zovctl -f create_standby_ctl -a batch=Y\n"
              "refresh-datafile=zovctl -f refresh_datafile\n"
              "restart-database=zovctl -o restart\n"
              "send-logs=zovctl\n"
              "setup-install=zovctl -o setup --action install\n"
              "setup-new=zovctl -o setup --action new\n"
              "setup-uninstall=zovctl -o setup --action uninstall\n"
              "show-qcfs=zovctl -f qcf_list\n"
              "standby-version=zovctl -V\n"
              "start-database=zovctl -o start\n"
              "status-database=zovctl -o status\n"
              "status=zovctl -o status\n"
              "stop-database=zovctl -o stop\n"
              "switchover=zovctl -o switchover\n"
              "sync=zovctl --sync\n"
              "upgrade=zovctl -o upgrade\n"
              "daemon-check=../zovsmgr/zovsmgr --status zovctl\n"
              "daemon-install-service=../zovsmgr/zovsmgr --install zovctl\n"
              "daemon-uninstall-service=../zovsmgr/zovsmgr --uninstall zovctl\n"
              "daemon-start-service=../zovsmgr/zovsmgr --start zovctl\n"
              "daemon-stop-service=../zovsmgr/zovsmgr --stop zovctl\n"
              "daemon-action=zovctl -D\n");
}

TEST(AgentConfigDefaults, LayersCommandLineThenFileThenDefaults)
{
    // Temporary directory holding the configuration file, so the test reads no file outside it.
    testkit::TempDir dir;
    const std::string file = dir / "zovagent.conf";
    testkit::write_file(file,
                        "[general]\n"
                        "passphrase = from file\n"
                        "repo = file.db\n"
                        "workdir = /opt/standby\n"
                        "logdir =\n"
                        "session_timeout = 0\n"
                        "[api]\n"
                        "sync = zovctl --sync --fast\n"
                        "mycheck = /usr/local/bin/check\n");
    AgentConfig config;
    // -c makes read_config load the temporary file. -r sets the repo before the file is read, and
    // -d start makes parse return 1.
    ASSERT_EQ(parse(config, {"-c", file, "-r", "cli.db", "-d", "start"}).result, 1);
    ASSERT_EQ(config.read_config(), 0);
    ASSERT_EQ(apply(config), 0);

    EXPECT_EQ(config.get("general.repo"), "cli.db");            // command line beats file
    EXPECT_EQ(config.get("general.workdir"), "/opt/standby");   // file beats default
    // A key present but blank in the file counts as unset, so the default fills it. An explicit
    // "0" for session_timeout is kept.
    EXPECT_EQ(config.get("general.logdir"), "log");             // empty in file: default
    EXPECT_EQ(config.get("general.session_timeout"), "0");
    EXPECT_EQ(config.get("api.sync"), "zovctl --sync --fast");  // file replaces a row
    // api rows from the file merge with the default command table instead of replacing it, as
    // api.status below shows.
    EXPECT_EQ(config.get("api.mycheck"), "/usr/local/bin/check");  // and adds one
    EXPECT_EQ(config.get("api.status"), "zovctl -o status");
    EXPECT_EQ(config.mode(), AgentConfig::mode_start);
}

// An empty passphrase fails with -1 and its message. The listener port and daemon-action, the last
// api row, are filled anyway, so the check runs after all other defaults.
TEST(AgentConfigDefaults, PassphraseIsRequiredAfterEveryOtherDefault)
{
    AgentConfig config;
    config.settings.put("general.passphrase", "");
    std::string err;
    EXPECT_EQ(apply(config, &err), -1);
    EXPECT_EQ(err, std::string(runtime::msg::passphrase_missing) + "\n");
    EXPECT_EQ(config.get("general.listener_port"), "7891");
    EXPECT_EQ(config.get("api.daemon-action"), "zovctl -D");
}

TEST(AgentConfigDefaults, DebugOptionTurnsTheLogEchoOn)
{
    for (bool debug : {false, true}) {
        AgentConfig config;
        // The false case passes -i instead of nothing, so both runs parse a real option and avoid
        // the empty command line that prints help.
        ASSERT_EQ(parse(config, debug ? std::vector<std::string>{"-g"}
                                       : std::vector<std::string>{"-i"}).result, 1);
        config.settings.put("general.passphrase", "x");
        ASSERT_EQ(apply(config), 0);
        // The logger echo follows the -g option once defaults are applied.
        EXPECT_EQ(config.logger.echo(), debug);
    }
}
