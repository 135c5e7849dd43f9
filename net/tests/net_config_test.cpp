#include "net/net_config.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/messages.h"
#include "runtime/messages.h"
#include "tests/testkit/config_outcome.h"
#include "tests/testkit/testkit.h"

using net::NetConfig;
using testing::HasSubstr;

namespace {

using Outcome = testkit::ConfigOutcome;

Outcome parse(NetConfig& config, const std::vector<std::string>& args)
{
    return testkit::parse_command_line(config, "zovnet", args);
}

// text with every run of blanks and line breaks made one blank (the option
// library wraps the help texts).
std::string flat(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    return out;
}

Outcome apply(NetConfig& config)
{
    return testkit::apply_defaults(config);
}

}  // namespace

TEST(NetConfigCommandLine, OptionsSetModesAndSettings)
{
    const std::vector<testkit::CommandLineCase> cases = {
        {{"-d", "start"}, 1, {}},
        {{"-d", "status"}, 2, {}},
        {{"--daemon", "stop"}, 3, {}},
        {{"-d", "killpid"}, 6, {}},
        {{"-e", "/bin/uname -a"}, 5, {{"command", "/bin/uname -a"}}},
        {{"-f", "data/a.bin"}, 4, {{"file", "data/a.bin"}, {"output", "data/a.bin"}}},
        {{"-f", "a.bin", "-o", "/srv/in/b.bin"}, 4, {{"file", "a.bin"}, {"output", "/srv/in/b.bin"}}},
        // The first -f is the file that is sent.
        {{"-f", "first", "-f", "second"}, 4, {{"file", "first"}, {"output", "first"}}},
        {{"-t", "2", "--client-file", "c.dat", "--server-file", "/tmp/s.dat"},
         7,
         {{"test", "2"}, {"client-file", "c.dat"}, {"server-file", "/tmp/s.dat"}}},
        {{"-a", "host.example", "-p", "7999"},
         -1,
         {{"general.remote_address", "host.example"}, {"general.remote_port", "7999"}}},
        {{"-z", "19"}, -1, {{"general.compress", "19"}}},
        {{"-c", "other.conf"}, -1, {{"configfile", "other.conf"}}},
        {{"-i"}, -1, {{"no-detach", "1"}}},
        {{"-g"}, -1, {{"debug_out", "true"}}},
        {{"-v"}, -1, {{"verbose", "1"}}},
        // A later option in the order -d, -t, -e, -f wins, wherever it stands.
        {{"-e", "/bin/true", "-d", "start"}, 5, {}},
        {{"-d", "start", "-t", "0", "--client-file", "c", "--server-file", "s"}, 7, {}},
        {{"-e", "/bin/true", "-t", "0", "--client-file", "c", "--server-file", "s"}, 5, {}},
        {{"-f", "x", "-e", "/bin/true"}, 4, {}},
        // -V prints the version and leaves nothing to do.
        {{"-V", "-d", "start", "-e", "/bin/true"}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        NetConfig config;
        EXPECT_EQ(testkit::command_line_mismatch(config, "zovnet", c), "");
    }
}

TEST(NetConfigCommandLine, EveryFileValueIsKeptInOrder)
{
    NetConfig config;
    ASSERT_EQ(parse(config, {"-f", "one", "-f", "two", "-f", "three"}).result, 1);
    std::vector<std::string> files;
    for (const auto& entry : config.settings)
        if (entry.first == "file")
            files.push_back(entry.second.data());
    EXPECT_EQ(files, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(NetConfigCommandLine, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;  // exact standard error
    };
    const std::vector<Case> cases = {
        {{"-d", "stp"},
         std::string(runtime::msg::daemon_argument_invalid) + "\n"},
        // -t needs both files and says nothing when one is missing.
        {{"-t", "1", "--client-file", "c.dat"}, ""},
        {{"-t", "1", "--server-file", "s.dat"}, ""},
        {{"-t", "1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        NetConfig config;
        const Outcome outcome = parse(config, c.args);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
    }
    // Library errors: an unknown option, a missing argument, text for a number.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--nope"}, {"-e"}, {"-z", "fast"}, {"-t", "x", "--client-file", "c", "--server-file", "s"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        NetConfig config;
        const Outcome outcome = parse(config, args);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.err.rfind(runtime::msg::error_prefix, 0), 0u) << outcome.err;
    }
}

TEST(NetConfigCommandLine, HelpListsOptionsInTheirOrderWithTheirTexts)
{
    NetConfig config;
    const Outcome alone = parse(config, {});
    EXPECT_EQ(alone.result, 1);
    EXPECT_EQ(config.mode(), -1);
    EXPECT_EQ(alone.out, NetConfig::help_text() + "\n");

    const std::string help = NetConfig::help_text();
    EXPECT_EQ(help.rfind("zovnet [-c config_file][-d start | stop | status | killpid][-a remote_address]"
                         "[-p remote_port][-e remote_command][-f local_file][-o remote_file]\n",
                         0),
              0u);
    const std::vector<std::string> order = {
        "-d [ --daemon ]", "-a [ --address ]", "-p [ --port ]", "-e [ --command ]",
        "-f [ --file ]", "-o [ --output ]", "-c [ --config ]", "-z [ --compression ]",
        "-t [ --test ]", "--client-file", "--server-file", "-h [ --help ]", "-V [ --version ]",
        "-v [ --verbose ]", "-g [ --debug ]", "-i [ --no-detach ]"};
    std::size_t at = 0;
    for (const auto& option : order) {
        const std::size_t found = help.find(option, at);
        ASSERT_NE(found, std::string::npos) << option << " missing or out of order";
        at = found;
    }
    for (const char* text : {"This will display the Zovnet Version", "Run Zovnet interactive.",
                             "actions to be performed against the zovnet Daemon.",
                             "killpid: removes pid of the zovnet daemon process",
                             "Example: -p 7891", "Using the default value of 1 is recommended.",
                             "The default configuration file is called zovnet.conf"})
        EXPECT_THAT(flat(help), HasSubstr(text));

    NetConfig version;
    const Outcome printed = parse(version, {"-V"});
    EXPECT_EQ(printed.out, "2.0.10.18545\n");
}

TEST(NetConfigDefaults, FillsOnlyUnsetKeys)
{
    NetConfig config;
    config.settings.put("general.passphrase", "secret");
    config.settings.put("general.listener_port", "");  // empty counts as unset
    config.settings.put("general.compress", "5");
    ASSERT_EQ(apply(config).result, 0);
    // The settings as the configuration file that would spell them out:
    // the keys set before kept, every other default in the order it is
    // filled, and no key besides.
    EXPECT_EQ(testkit::settings_text(config),
              "configfile=conf/zovnetd.conf\n"
              "mode=-1\n"
              "pid=0\n"
              "no-detach=0\n"
              "debug_out=false\n"
              "verbose=0\n"
              "[general]\n"
              "passphrase=secret\n"
              "listener_port=7890\n"
              "compress=5\n"
              "logdir=log\n"
              "rotation_size=104857600\n"
              "max_logs=9\n"
              "debug=0\n"
              "listener_address=0.0.0.0\n"
              "cert=internal\n"
              "certkey=\n"
              "prikey=internal\n"
              "ca=internal\n"
              "workdir=../standby\n"
              "buffer_size=1048576\n"
              "sleep=20\n"
              "fsync=true\n"
              "data_timeout_s=120\n");
    EXPECT_FALSE(config.settings.get_optional<std::string>("general.remote_address"));
}

TEST(NetConfigDefaults, RequiredSettingsAndBounds)
{
    struct Case {
        std::string name;
        int mode;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string err;  // "" = accepted
    };
    const std::vector<std::pair<std::string, std::string>> client = {
        {"general.passphrase", "p"}, {"general.remote_address", "127.0.0.1"},
        {"general.remote_port", "7890"}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto all = client;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"no passphrase, status", 2, {}, std::string(runtime::msg::passphrase_missing) + "\n"},
        {"no passphrase, no mode", -1, {{"general.remote_address", "h"}}, std::string(runtime::msg::passphrase_missing) + "\n"},
        {"daemon needs no remote", 1, {{"general.passphrase", "p"}}, ""},
        {"command without address", 5, {{"general.passphrase", "p"}, {"general.remote_port", "1"}},
         std::string(net::msg::remote_address_missing) + "\n"},
        {"file without port", 4, {{"general.passphrase", "p"}, {"general.remote_address", "h"}},
         std::string(net::msg::remote_port_missing) + "\n"},
        {"test without either", 7, {{"general.passphrase", "p"}}, std::string(net::msg::remote_address_missing) + "\n"},
        {"client complete", 5, client, ""},
        {"smallest buffer", 5, with({{"general.buffer_size", "4096"}}), ""},
        {"largest buffer", 5, with({{"general.buffer_size", "67108864"}}), ""},
        {"buffer too small", 1, with({{"general.buffer_size", "4095"}}),
         "general.buffer_size must be a number from 4096 to 67108864\n"},
        {"buffer too large", 4, with({{"general.buffer_size", "67108865"}}),
         "general.buffer_size must be a number from 4096 to 67108864\n"},
        {"buffer not a number", 1, with({{"general.buffer_size", "1M"}}),
         "general.buffer_size must be a number from 4096 to 67108864\n"},
        {"sleep zero", 1, with({{"general.sleep", "0"}}), ""},
        {"sleep negative", 1, with({{"general.sleep", "-1"}}),
         "general.sleep must be a number of milliseconds that is not negative\n"},
        {"timeout zero", 1, with({{"general.data_timeout_s", "0"}}),
         "general.data_timeout_s must be a number of seconds above 0\n"},
        {"fsync off", 1, with({{"general.fsync", "false"}}), ""},
        {"fsync neither", 1, with({{"general.fsync", "maybe"}}), "general.fsync must be true or false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetConfig config;
        config.settings.put("mode", c.mode);
        for (const auto& [key, value] : c.settings)
            config.settings.put(key, value);
        const Outcome outcome = apply(config);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.result, c.err.empty() ? 0 : -1);
    }
}

TEST(NetConfigDefaults, DebugOutSwitchesTheLogEcho)
{
    NetConfig quiet;
    quiet.settings.put("general.passphrase", "p");
    ASSERT_EQ(apply(quiet).result, 0);
    EXPECT_FALSE(quiet.logger.echo());

    NetConfig loud;
    ASSERT_EQ(parse(loud, {"-g", "-d", "start"}).result, 1);
    loud.settings.put("general.passphrase", "p");
    ASSERT_EQ(apply(loud).result, 0);
    EXPECT_TRUE(loud.logger.echo());
}
