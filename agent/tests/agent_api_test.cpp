// The agent's HTTPS API, driven against the built zovagent in a temporary
// installation beside the stand-in zovctl.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "agent/agent_config.h"
#include "agent/messages.h"
#include "agent/tests/agent_fixture_helper.h"
#include "runtime/messages.h"
#include "tests/testkit/tls_connection.h"

namespace {

using namespace agent_test;
namespace fs = std::filesystem;
using Form = std::vector<std::pair<std::string, std::string>>;

// The text every successful answer carries in "response".
const std::string kExecuted = runtime::msg::operation_done;
// Refusal answers are built with refusal_body from the agent's own message texts, so these tests
// follow any change of wording.
const std::string kWrongRequest = refusal_body(agent::msg::wrong_request);
const std::string kWrongPassphrase = refusal_body(agent::msg::wrong_passphrase);
const std::string kNoCommand = refusal_body(agent::msg::no_command);
const std::string kBadPid = refusal_body(agent::msg::bad_pid);
// A success with an empty data array, as the built-in launch-updates answers.
const std::string kLaunched =
    "{\"success\": true,\"response\": \"" + std::string(runtime::msg::operation_done) + "\",\"data\":[]}";
// A detachable command's answer: the id of the first task stored.
const std::string kFirstTask =
    "{\"success\": true,\"response\": \"" + kExecuted + "\",\"data\":[{\"taskid\":1}]}";

// Every JSON answer: 200, the agent's mark, a JSON type, and a length that
// counts the bytes as sent (compressed when gzip was accepted).
void expect_json_head(const HttpReply& reply, bool gzip, const std::string& what)
{
    // A failed ASSERT here returns from this helper only; the caller's own checks after it still
    // run.
    ASSERT_TRUE(reply.complete()) << what << ": " << reply.error;
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << what;
    EXPECT_EQ(reply.header("X-zovagent"), "yes") << what;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << what;
    // The length is compared with the bytes received, which for a gzip answer are the compressed
    // ones.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << what;
    EXPECT_EQ(reply.header("Content-Encoding"), gzip ? "gzip" : "") << what;
}

// The one record of a synchronous answer, after checking the answer's frame.
Tree sync_record(const HttpReply& reply, const std::string& what)
{
    // The JSON writer ends its text with a line feed.
    const std::string tail = "}],\"success\":true,\"response\":\"" + kExecuted + "\"}\n";
    const std::string text = reply.text();
    // rfind with position 0 is a starts-with test: the answer must open with the data array.
    EXPECT_EQ(text.rfind("{\"data\":[{", 0), 0u) << what << ": " << text;
    // An ends-with test; the size comparison keeps compare's range inside the text.
    EXPECT_TRUE(text.size() > tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        << what << ": " << text;
    const Tree answer = parse_json(text);
    const auto& data = answer.get_child("data");
    EXPECT_EQ(data.size(), 1u) << what;
    // An empty data array gives an empty tree, so the callers' get calls return their defaults
    // instead of failing.
    return data.empty() ? Tree() : data.begin()->second;
}

class AgentApiTest : public ::testing::Test {
protected:
    // Each test starts from its own fresh installation.
    void SetUp() override
    {
        // Wrong passphrases are answered late; a short pause keeps these tests quick.
        install.write_conf("refusal_delay_ms=100\n");
        ASSERT_NO_THROW(install.start());
    }

    // Starts the agent again with conf as its settings.
    void restart_with(const std::string& conf)
    {
        // The agent is stopped before the settings are rewritten so that it starts again with the
        // new ones.
        install.stop();
        install.write_conf(conf);
        ASSERT_NO_THROW(install.start());
    }

    // A file that only an injected shell command could create: its existence would show that
    // request text reached a shell.
    std::string pwned() const { return install.root / "pwned"; }

    AgentInstall install;
};

TEST_F(AgentApiTest, RefusalsAndBuiltInsAnswerTheirFixedTexts)
{
    struct Row {
        std::string what;
        std::string method;
        std::string path;
        std::string passphrase;
        std::string command;
        Form form;
        bool gzip;
        std::string body;
    };
    const std::string right = install.passphrase;
    const std::string host_info = "{\"success\": true,\"response\": \"" + kExecuted +
                                  "\",\"data\":[{\"os\":\"linux\",\"version\":\"2.0.10.18545\"}]}";
    // The passphrase rows that differ from the right one by a byte at the end show that the whole
    // value is compared; gzip alternates so that both encodings of each answer are checked.
    const std::vector<Row> rows = {
        {"web page by GET", "GET", "/index.html", right, "get-host-info", {}, false, kWrongRequest},
        {"root by GET", "GET", "/", right, "get-host-info", {}, true, kWrongRequest},
        {"command by GET", "GET", "/api/run/", right, "get-host-info", {}, false, kWrongRequest},
        {"path short of the prefix", "POST", "/api/run", right, "get-host-info", {}, false, kWrongRequest},
        {"other api path", "POST", "/api/tasks", right, "get-host-info", {}, true, kWrongRequest},
        {"wrong passphrase", "POST", "/api/run/", "nope", "get-host-info", {}, false, kWrongPassphrase},
        {"passphrase prefix", "POST", "/api/run/", right.substr(0, right.size() - 1), "get-host-info", {},
         true, kWrongPassphrase},
        {"passphrase longer", "POST", "/api/run/", right + "x", "get-host-info", {}, false, kWrongPassphrase},
        {"no passphrase", "POST", "/api/run/", "", "get-host-info", {}, false, kWrongPassphrase},
        {"unknown command", "POST", "/api/run/", right, "no-such-command", {}, true, kNoCommand},
        {"no command", "POST", "/api/run/", right, "", {}, false, kNoCommand},
        {"dotted command", "POST", "/api/run/", right, "api.sync", {}, false, kNoCommand},
        {"host info", "POST", "/api/run/", right, "get-host-info", {}, false, host_info},
        {"host info, gzip", "POST", "/api/run/", right, "get-host-info", {}, true, host_info},
        {"launch updates", "POST", "/api/run/", right, "launch-updates", {}, true, kLaunched},
        {"pid with a command", "POST", "/api/run/", right, "standby-version", {{"pid", "12; touch x"}}, false,
         kBadPid},
        {"pid negative", "POST", "/api/run/", right, "standby-version", {{"pid", "-1"}}, true, kBadPid},
        {"pid with a blank", "POST", "/api/run/", right, "standby-version", {{"pid", "1 2"}}, false, kBadPid},
        {"pid substitution", "POST", "/api/run/", right, "standby-version", {{"pid", "$(id)"}}, false, kBadPid},
    };
    // Every row goes through the same head checks, refusal or not, and then must match its exact
    // body.
    for (const auto& row : rows) {
        AgentCall call;
        call.method = row.method;
        call.path = row.path;
        call.passphrase = row.passphrase;
        call.command = row.command;
        call.form = row.form;
        call.gzip = row.gzip;
        const HttpReply reply = install.call(call);
        expect_json_head(reply, row.gzip, row.what);
        EXPECT_EQ(reply.text(), row.body) << row.what;
    }
    // None of these ran the tool.
    EXPECT_TRUE(install.recorded_calls().empty());
}

// A wrong passphrase is answered after a pause on its own connection only:
// a right one sent meanwhile is answered first.
TEST_F(AgentApiTest, WrongPassphraseIsAnsweredLateWithoutHoldingOthers)
{
    // A 4 s delay is long enough to tell which answer comes first.
    ASSERT_NO_FATAL_FAILURE(restart_with("refusal_delay_ms=4000\n"));
    AgentCall wrong;
    wrong.command = "get-host-info";
    wrong.passphrase = "guess";
    wrong.gzip = false;
    // The wrong request is written on its own connection and not waited for.
    testkit::TlsConnection pending(install.port, install.certs.ca_pem);
    pending.send(request_text(wrong));

    // The right request goes on a second connection while the refusal is still pending.
    const HttpReply right = install.command("get-host-info");
    EXPECT_NE(right.text().find("\"success\": true"), std::string::npos) << right.text();
    // A wait of 0 ms: nothing of the refusal may have arrived by the time the right answer is
    // read.
    EXPECT_EQ(pending.read_reply(0), "") << "the refusal came before the right answer";
    // Then up to 10 s for the delayed refusal itself.
    const std::string refusal = pending.read_reply(10000);
    EXPECT_NE(refusal.find("X-zovagent: yes"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(agent::msg::wrong_passphrase), std::string::npos) << refusal;
}

// Guesses from many addresses and connections share one slow queue of
// checks: opening more connections, or coming from more addresses, does
// not make them come faster.
TEST_F(AgentApiTest, WrongPassphrasesAreThrottledAcrossConnections)
{
    AgentCall wrong;
    wrong.command = "get-host-info";
    wrong.passphrase = "guess";
    wrong.gzip = false;
    // Each guess gets its own connection bound to the given loopback source address, so guesses
    // seem to come from different hosts.
    const auto send_from = [&](const std::string& source, const AgentCall& call) {
        auto connection = std::make_unique<testkit::TlsConnection>(
            testkit::connect_loopback(install.port, source), install.certs.ca_pem);
        connection->send(request_text(call));
        return connection;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<testkit::TlsConnection>> guesses;
    // Four addresses times five connections: twenty guesses, all written before any reply is read.
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 5; ++i)
            guesses.push_back(send_from(source, wrong));
    }
    for (auto& guess : guesses)
        EXPECT_NE(guess->read_reply(60000).find(agent::msg::wrong_passphrase), std::string::npos);
    // 20 checks, three at once, then one per 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3400));
}

// How much body the agent reads is decided from the head, and never from the
// passphrase, which would answer a guess without the throttle: a POST to
// "/api/run/" may send a form of 1 MiB, any other request 64 KiB.
TEST_F(AgentApiTest, BodyCeilingFollowsTheRouteOnly)
{
    struct Case {
        const char* name;
        std::string passphrase;
        std::size_t padding;
        std::string answer;   // "" for a connection closed without one
        std::string path = "/api/run/";
    };
    const std::string right = install.passphrase;
    // 2^20 − 8 = 1048568 padding bytes plus the 8 bytes of "padding=" make the form exactly
    // 1048576 bytes.
    const std::size_t mib_form = (1 << 20) - 8;   // "padding=" and the padding: 1 MiB
    const std::vector<Case> cases = {
        {"right passphrase, 1 MiB form", right, mib_form, "\"os\":\"linux\""},
        {"wrong passphrase, 1 MiB form", "guess", mib_form, kWrongPassphrase},
        {"right passphrase, a byte more", right, mib_form + 1, ""},
        {"wrong passphrase, a byte more", "guess", mib_form + 1, ""},
        {"other path, small form", right, 60 << 10, agent::msg::wrong_request, "/index.html"},
        {"other path, just over 64 KiB", right, 64 << 10, "", "/index.html"},
    };
    for (const auto& c : cases) {
        AgentCall call;
        call.path = c.path;
        call.command = "get-host-info";
        call.passphrase = c.passphrase;
        call.gzip = false;
        call.form = {{"padding", std::string(c.padding, 'p')}};
        const HttpReply reply = install.call(call);
        // Over the ceiling the agent sends nothing at all and closes the connection.
        if (c.answer.empty()) {
            EXPECT_EQ(reply.raw, "") << c.name;
            EXPECT_TRUE(reply.closed) << c.name;
        } else {
            EXPECT_NE(reply.text().find(c.answer), std::string::npos) << c.name << ": " << reply.text();
        }
    }
    EXPECT_TRUE(install.log_contains(std::string(runtime::msg::session_error) + "Content-Length above the limit"));
}

// Bodies in flight share the agent's body budget: while senders hold all
// of it (each an eighth, the most one address may hold, of its half for
// everything but consoles' pushes), one more body waits a moment for room
// and is then answered, in the agent's failure form, that the agent is
// busy. Once the held bodies are answered, room is back.
TEST_F(AgentApiTest, BodyWithoutRoomIsAnsweredThatTheAgentIsBusy)
{
    // 8 MiB: 4 MiB for the requests here, 1 MiB for one address.
    ASSERT_NO_FATAL_FAILURE(restart_with("body_budget_size=8388608\nrefusal_delay_ms=0\n"));
    AgentCall call;
    call.command = "get-host-info";
    call.passphrase = install.passphrase;
    call.gzip = false;
    call.form = {{"padding", std::string((1 << 20) - 8, 'p')}};   // 1 MiB
    const std::string text = request_text(call);
    const auto connect_from = [&](const std::string& source) {
        return std::make_unique<testkit::TlsConnection>(testkit::connect_loopback(install.port, source),
                                                        install.certs.ca_pem);
    };
    // Counts the head_parsed lines in the log, so the test knows the agent has read each held
    // request's head before the next one is sent.
    const auto heads_read = [&] {
        const std::string log = install.log_text();
        std::size_t n = 0;
        for (std::size_t at = log.find(runtime::msg::head_parsed); at != std::string::npos;
             at = log.find(runtime::msg::head_parsed, at + 1))
            ++n;
        return n;
    };

    // Four senders each hold 1 MiB, all but its last byte sent.
    std::vector<std::unique_ptr<testkit::TlsConnection>> held;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        const std::size_t heads = heads_read();
        held.push_back(connect_from(source));
        // All but the last byte is written, so each body stays in flight and keeps its share of
        // the budget.
        held.back()->send(text.substr(0, text.size() - 1));
        // Waiting for a new head line keeps the four holders in place, one by one, before the
        // fifth request comes.
        ASSERT_TRUE(testkit::wait_until([&] { return heads_read() > heads; }, 20s)) << source;
    }
    const auto answer_from = [&](const std::string& source) {
        auto connection = connect_from(source);
        connection->send(text);
        return connection->read_reply(30000);
    };
    // A fifth address whose own share is still free, so only the shared budget can refuse it.
    const std::string busy = answer_from("127.0.0.6");
    EXPECT_NE(busy.find("X-zovagent: yes\r\n"), std::string::npos) << busy;
    // Everything after the blank line that ends the head must be exactly the busy refusal.
    EXPECT_EQ(busy.substr(busy.find("\r\n\r\n") + 4), refusal_body(agent::msg::agent_busy)) << busy;
    // 1048576 bytes is the 1 MiB form the refused request carried.
    EXPECT_TRUE(install.log_contains("no room for a body of 1048576 bytes"));

    for (auto& connection : held) {
        // The missing last byte completes each held body, which is then answered normally.
        connection->send(text.substr(text.size() - 1));
        const std::string reply = connection->read_reply(30000);
        EXPECT_NE(reply.find("\"os\":\"linux\""), std::string::npos) << reply;
    }
    // Closing the held connections; the next request from the refused address must now be served.
    held.clear();
    const std::string served = answer_from("127.0.0.6");
    EXPECT_NE(served.find("\"os\":\"linux\""), std::string::npos) << served;
}

TEST_F(AgentApiTest, OnlyARightPassphraseWithAnAgentIdRegistersTheConsole)
{
    AgentCall call;
    call.command = "get-host-info";
    call.console_port = "1";
    call.session_id = "token-a";
    call.agent_id = "3";
    // Wrong passphrase, with an agent id: refused, so no registration.
    call.passphrase = "wrong";
    EXPECT_EQ(install.call(call).text(), kWrongPassphrase);
    call.passphrase = install.passphrase;
    // Right passphrase but no agent id: answered, yet not registered.
    call.agent_id = "";
    EXPECT_NE(install.call(call).text(), kWrongPassphrase);
    // Right passphrase and an agent id: this call alone should register the console.
    call.agent_id = "3";
    EXPECT_NE(install.call(call).text(), kWrongPassphrase);

    // The log keeps the order of the requests: once the last one's line is
    // there, any registration by the first two would be there too.
    const std::string line = std::string(agent::msg::console_registered) + "127.0.0.1";
    ASSERT_TRUE(install.log_contains(line));
    const std::string log = install.log_text();
    // The first and the last position of the line coincide, so it appears exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(AgentApiTest, SynchronousCommandAnswersItsParsedOutputWithTheMaskedCommandLine)
{
    // detachable "no" runs the command synchronously, so its record comes in this answer.
    const HttpReply reply = install.command(
        "standby-version", {{"u", "bob"}, {"p", "pw-secret"}, {"username", "admin"}, {"detachable", "no"}});
    expect_json_head(reply, true, "standby-version");
    const Tree record = sync_record(reply, "standby-version");

    std::vector<std::string> keys;
    for (const auto& member : record)
        keys.push_back(member.first);
    // The keys must come in this order in the record.
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "errors", "JSON", "cmd", "host", "username", "qcf",
                                              "started", "errorcode"}));
    // The reported line has two blanks after "GUI" before "-u", and the password value is replaced
    // by the mask.
    EXPECT_EQ(record.get("cmd", ""), "../standby/zovctl -V --mode GUI  -u \"bob\" -p \"********\"");
    EXPECT_EQ(record.get("host", ""), "127.0.0.1");
    EXPECT_EQ(record.get("username", ""), "admin");
    EXPECT_EQ(record.get("errorcode", ""), "0");
    // A raw text check: qcf and started are JSON null and errorcode a number, which the parsed
    // tree does not tell apart from strings.
    EXPECT_NE(reply.text().find("\"qcf\":null,\"started\":null,\"errorcode\":0}"), std::string::npos) << reply.text();
    EXPECT_EQ(record.get("JSON.varnock_fullversion", ""), "8.0.30.1942");

    const auto calls = install.recorded_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The tool receives the real password as an argument of its own, without the quotes that the
    // reported line shows.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-V", "--mode", "GUI", "-u", "bob", "-p", "pw-secret"}));

    // The password reaches the tool only.
    EXPECT_TRUE(install.log_contains(std::string(agent::msg::command_line_run) +
                                     "../standby/zovctl -V --mode GUI  -u \"bob\" -p \"********\""));
    // The password appears neither in the answer nor anywhere in the log.
    EXPECT_EQ(reply.text().find("pw-secret"), std::string::npos);
    EXPECT_EQ(install.log_text().find("pw-secret"), std::string::npos);
}

TEST_F(AgentApiTest, AFailingCommandReportsItsExitCodeAndErrorBlocks)
{
    // Anything but exactly "yes" runs synchronously.
    for (const std::string detachable : {"", "YES", "Yes", "1", "yes."}) {
        const HttpReply reply =
            install.command("status-database", {{"qcf_name", "nosuch"}, {"detachable", detachable}});
        const Tree record = sync_record(reply, "detachable=" + detachable);
        EXPECT_EQ(record.get("cmd", ""), "../standby/zovctl -o status --mode GUI  -d nosuch");
        EXPECT_EQ(record.get("qcf", ""), "nosuch");
        // The tool's exit status 2 is reported as errorcode.
        EXPECT_EQ(record.get("errorcode", ""), "2") << reply.text();
        ASSERT_EQ(record.get_child("errors").size(), 1u) << reply.text();
        EXPECT_NE(record.get_child("errors").begin()->second.data().find("nosuch"), std::string::npos);
        // Everything the tool wrote was in its blocks.
        EXPECT_FALSE(record.get_child_optional("last_line")) << reply.text();
    }
    // One tool call per run: five in all.
    EXPECT_EQ(install.recorded_calls().size(), 5u);
}

// A tool that fails without an error block: the answer carries the last
// line it wrote outside the blocks, on standard error or standard output,
// with none of the request's secrets in it; a tool that succeeds carries
// no such line.
TEST(AgentFailureLine, AFailureWithoutAnErrorBlockCarriesTheToolsLastLine)
{
    AgentInstall install;
    // Makes the tool fail on standby-version without writing an error block.
    install.env["ZOVCTL_FAIL_PLAIN"] = "standby-version";
    const std::string echo = install.standby_dir + "/echo.sh";
    // Says what it was given (the password and the console's token among
    // it) and what the agent's passphrase is, as a careless tool might.
    testkit::write_file(echo, "#!/bin/sh\necho \"$ZOV_ECHO_OUT on stdout\"\n"
                              "echo \"login refused: $* $ZOV_ECHO_EXTRA\" >&2\nexit \"${ZOV_ECHO_EXIT:-1}\"\n");
    // owner_all makes the script executable.
    fs::permissions(echo, fs::perms::owner_all);
    install.env["ZOV_ECHO_OUT"] = "started";
    const std::string token = "7012345678901234567";
    install.env["ZOV_ECHO_EXTRA"] = "passphrase " + install.passphrase + " token " + token;
    // The second text adds the command row "echo", which runs echo.sh.
    install.write_conf("", "echo=echo.sh\n");
    ASSERT_NO_THROW(install.start());

    const Tree crashed = sync_record(install.command("standby-version"), "crash");
    EXPECT_EQ(crashed.get("errorcode", ""), "3");
    // Without an error block the errors field reads as null.
    EXPECT_EQ(crashed.get("errors", ""), "null") << "no error block";
    EXPECT_EQ(crashed.get("last_line", ""), "zovctl: simulated crash of standby-version (ZOVCTL_FAIL_PLAIN)");
    std::vector<std::string> keys;
    for (const auto& member : crashed)
        keys.push_back(member.first);
    // last_line comes after errorcode, the one key added to a failing record.
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "errors", "JSON", "cmd", "host", "username", "qcf",
                                              "started", "errorcode", "last_line"}));

    // The console call carries token as its session token, which makes the token one of the
    // request's secrets.
    AgentCall call = install.console_call("echo", "", 4433, token);
    call.form = {{"u", "bob"}, {"p", "pw-secret"}};
    const HttpReply echoed = install.call(call);
    const Tree refused = sync_record(echoed, "echo");
    EXPECT_EQ(refused.get("errorcode", ""), "1");
    const std::string line = refused.get("last_line", "");
    // The standard error line is the last one written, so it is the one reported, with the
    // password masked; only its start is compared because the secrets after it are masked too.
    EXPECT_EQ(line.rfind("login refused: --mode GUI -u bob -p ********", 0), 0u) << line;
    // The password, the agent's passphrase and the console's token must all be absent from the
    // answer.
    for (const std::string& secret : {std::string("pw-secret"), install.passphrase, token})
        EXPECT_EQ(echoed.text().find(secret), std::string::npos) << secret << " in " << echoed.text();

    // The same tool ending well: no line.
    install.stop();
    // The same script now exits 0, so the run succeeds.
    install.env["ZOV_ECHO_EXIT"] = "0";
    ASSERT_NO_THROW(install.start());
    const Tree fine = sync_record(install.command("echo"), "echo, exit 0");
    EXPECT_EQ(fine.get("errorcode", ""), "0");
    EXPECT_FALSE(fine.get_child_optional("last_line")) << "only a failure carries it";
}

TEST_F(AgentApiTest, FormValuesReachTheToolAsArgumentsAndNeverAsShellText)
{
    const std::string p = pwned();
    struct Row {
        std::string field;
        std::string value;
        std::vector<std::string> args;   // after "-V"; "--mode GUI" is added where it belongs
        std::string cmd;                 // the reported command line after the program
    };
    // An optional value is split at blanks and line feeds into separate arguments placed before
    // "--mode GUI", with no shell reading; u, p and qcf_name values stay whole, each after its own
    // option.
    const std::vector<Row> rows = {
        {"optional", "x; touch " + p, {"x;", "touch", p}, " -V x; touch " + p + " --mode GUI "},
        {"optional", "$(touch " + p + ")", {"$(touch", p + ")"}, " -V $(touch " + p + ") --mode GUI "},
        {"optional", "`touch " + p + "`", {"`touch", p + "`"}, " -V `touch " + p + "` --mode GUI "},
        {"optional", "> " + p, {">", p}, " -V > " + p + " --mode GUI "},
        {"optional", "it's \"q\" | cat", {"it's", "\"q\"", "|", "cat"}, " -V it's \"q\" | cat --mode GUI "},
        {"optional", "a\ntouch " + p, {"a", "touch", p}, " -V a\ntouch " + p + " --mode GUI "},
        {"optional", "-r 119 -t 1", {"-r", "119", "-t", "1"}, " -V -r 119 -t 1 --mode GUI "},
        {"u", "x; touch " + p, {"-u", "x; touch " + p}, " -V --mode GUI  -u \"x; touch " + p + "\""},
        {"u", "$(touch " + p + ")", {"-u", "$(touch " + p + ")"}, " -V --mode GUI  -u \"$(touch " + p + ")\""},
        {"u", "`touch " + p + "`", {"-u", "`touch " + p + "`"}, " -V --mode GUI  -u \"`touch " + p + "`\""},
        {"u", "a'b\"c", {"-u", "a'b\"c"}, " -V --mode GUI  -u \"a'b\"c\""},
        {"u", "one\ntouch " + p, {"-u", "one\ntouch " + p}, " -V --mode GUI  -u \"one\ntouch " + p + "\""},
        {"p", "'; touch " + p + "; echo '", {"-p", "'; touch " + p + "; echo '"},
         " -V --mode GUI  -p \"********\""},
        {"p", "\"$(touch " + p + ")\"", {"-p", "\"$(touch " + p + ")\""}, " -V --mode GUI  -p \"********\""},
        {"qcf_name", "q; touch " + p, {"-d", "q; touch " + p}, " -V --mode GUI  -d q; touch " + p},
        {"qcf_name", "q\ntouch " + p, {"-d", "q\ntouch " + p}, " -V --mode GUI  -d q\ntouch " + p},
        {"qcf_name", "$(touch " + p + ")", {"-d", "$(touch " + p + ")"}, " -V --mode GUI  -d $(touch " + p + ")"},
        {"pid", "12345", {"-a", "pid=12345"}, " -V --mode GUI  -a pid=12345"},
    };
    std::size_t expected_calls = 0;
    for (const auto& row : rows) {
        const std::string what = row.field + "=" + row.value;
        const HttpReply reply = install.command("standby-version", {{row.field, row.value}});
        const Tree record = sync_record(reply, what);
        EXPECT_EQ(record.get("cmd", ""), "../standby/zovctl" + row.cmd) << what;

        std::vector<std::string> args = {"-V"};
        // Only the optional field's arguments come before "--mode GUI"; all other fields come
        // after it.
        const bool after_mode = row.field != "optional";
        if (after_mode)
            args.insert(args.end(), {"--mode", "GUI"});
        args.insert(args.end(), row.args.begin(), row.args.end());
        if (!after_mode)
            args.insert(args.end(), {"--mode", "GUI"});
        const auto calls = install.recorded_calls();
        // Each row must add exactly one tool call.
        ASSERT_EQ(calls.size(), ++expected_calls) << what;
        EXPECT_EQ(calls.back(), args) << what;
        // If the file exists, a shell interpreted request text.
        EXPECT_FALSE(fs::exists(p)) << what;
    }
}

TEST_F(AgentApiTest, JsonFieldTravelsInAPrivateTemporaryFileThatIsRemovedAfterwards)
{
    const std::string p = pwned();
    // The note value holds a command substitution and a stray quote that must reach only the file,
    // never a shell.
    const std::string answers =
        "{\"db_name\":\"PROD\",\"standby_host\":\"hostB\",\"standby_instance\":\"SB1\","
        "\"standby_unique_name\":\"SB1U\",\"env_file\":\"alpha\",\"note\":\"$(touch " + p + ")'\"}";
    const HttpReply reply = install.command("setup-new", {{"json", answers}});
    const Tree record = sync_record(reply, "setup-new");
    EXPECT_EQ(record.get("JSON.created", ""), "Y") << reply.text();
    EXPECT_EQ(record.get("errorcode", ""), "0");

    const auto calls = install.recorded_calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0];
    // Eight arguments: -o, setup, --action, new, --mode, GUI, -j and the file path, so -j is at
    // index 6 and the path at 7.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[6], "-j");
    const std::string file = args[7];
    // The file must lie under the agent's tmp folder.
    const std::string tmp = fs::canonical(install.agent_dir + "/tmp").string() + "/";
    ASSERT_EQ(file.rfind(tmp, 0), 0u) << file;
    // The name has the shape TempJsonFile makes: 16 lowercase hexadecimal digits and ".json".
    EXPECT_TRUE(std::regex_match(file.substr(tmp.size()), std::regex("[0-9a-f]{16}\\.json"))) << file;
    EXPECT_EQ(record.get("cmd", ""), "../standby/zovctl -o setup --action new --mode GUI  -j \"" + file + "\"");
    // The file is gone by the time the synchronous answer has arrived, and the folder holds
    // nothing else.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::is_empty(install.agent_dir + "/tmp"));
}

TEST_F(AgentApiTest, DetachableCommandIsStoredAnsweredAtOnceAndPushedToItsConsole)
{
    // A synchronous setup-new must succeed before the detachable task is started.
    ASSERT_EQ(sync_record(install.command("setup-new",
                                          {{"json", "{\"db_name\":\"PROD\",\"standby_host\":\"hostB\","
                                                    "\"standby_instance\":\"SB1\",\"standby_unique_name\":\"SB1U\","
                                                    "\"env_file\":\"alpha\"}"}}),
                          "setup-new")
                  .get("JSON.created", ""),
              "Y");
    ConsoleStub stub;
    // The gate holds the tool, so the task cannot end until release_gate.
    install.hold_gate();

    // The console call names agent id 7, the stub's port and the session token that the pushes
    // must carry.
    AgentCall call = install.console_call("sync", "7", stub.port(), "tok-123");
    call.form = {{"json", "{\"sync_method\":\"incremental\"}"},
                 {"qcf_name", "alpha"},
                 {"username", "admin"},
                 {"p", "hidden-pw"},
                 {"detachable", "yes"}};
    const HttpReply reply = install.call(call);
    expect_json_head(reply, true, "detachable sync");
    // The answer comes at once with task id 1, before the task has ended.
    EXPECT_EQ(reply.text(), kFirstTask);

    // The tool is held by the gate, so everything pushed so far is live.
    const Tree live = stub.wait_for_record("1", [](const Tree& r) { return !r.get_child("progress").empty(); });
    ASSERT_FALSE(live.empty()) << testkit::read_file(install.output_file);
    EXPECT_EQ(live.get("finished", ""), "null");
    EXPECT_EQ(live.get("errorcode", ""), "null");
    EXPECT_EQ(live.get("username", ""), "admin");
    EXPECT_EQ(live.get("qcf", ""), "alpha");
    EXPECT_EQ(live.get("host", ""), "127.0.0.1");
    const std::string cmd = live.get("cmd", "");
    EXPECT_EQ(cmd.rfind("../standby/zovctl --sync --mode GUI  -p \"********\" -j \"", 0), 0u) << cmd;
    // The path after -j varies, so only the start of the line and its last 9 characters, " -d
    // alpha", are compared.
    EXPECT_EQ(cmd.substr(cmd.size() - 9), " -d alpha");

    const Push first = stub.pushes().front();
    // Each push carries the console's token as a session cookie and the agent id it gave.
    EXPECT_EQ(first.cookie, "session_id=tok-123");
    EXPECT_EQ(first.zovagent, "yes");
    EXPECT_EQ(first.agent_id, "7");
    EXPECT_EQ(first.gztasks.substr(0, 3), std::string("\x1f\x8b\x08", 3));

    install.release_gate();
    // Once the gate is released, the task ends and a record with a finished stamp must follow.
    const Tree done = stub.wait_for_record("1", [](const Tree& r) { return r.get("finished", "null") != "null"; });
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.get("errorcode", ""), "0");
    EXPECT_EQ(done.get("JSON.done", ""), "1");
    // The final record reports the same masked command line as the live one.
    EXPECT_EQ(done.get("cmd", ""), cmd);
    EXPECT_EQ(done.get("id", ""), "1");
    for (const auto& push : stub.pushes())
        EXPECT_EQ(push.gztasks.find("hidden-pw"), std::string::npos);
    EXPECT_EQ(install.log_text().find("hidden-pw"), std::string::npos);
}

TEST_F(AgentApiTest, FinalRecordReachesAConsoleThatWasDownWhenTheTaskEnded)
{
    install.hold_gate();
    auto stub = std::make_unique<ConsoleStub>();
    const unsigned short console_port = stub->port();
    AgentCall call = install.console_call("show-qcfs", "4", console_port, "tok-down");
    call.form = {{"detachable", "yes"}, {"username", "ops"}};
    ASSERT_EQ(install.call(call).text(), kFirstTask);
    ASSERT_TRUE(install.log_contains(std::string(agent::msg::console_registered) + "127.0.0.1"));

    // Destroying the stub takes the console away while the task is still held.
    stub.reset();
    install.release_gate();
    // The task was closed while the console was away, and a push of its
    // final record failed.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            const std::string log = install.log_text();
            const auto closed = log.find(std::string(agent::msg::task_ended) + "1");
            return closed != std::string::npos && log.find(agent::msg::line_count_failed, closed) != std::string::npos;
        },
        30s));

    // A new stub on the same port plays the console coming back and must still receive the final
    // record.
    ConsoleStub back(console_port);
    const Tree done = back.wait_for_record("1", [](const Tree& r) { return r.get("finished", "null") != "null"; });
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.get("errorcode", ""), "0");
    EXPECT_EQ(done.get("username", ""), "ops");
    EXPECT_FALSE(done.get_child("JSON").empty());
}

TEST_F(AgentApiTest, TaskOfAKilledAgentIsClosedWithMinusOneAtTheNextStart)
{
    install.hold_gate();
    ASSERT_EQ(install.command("show-qcfs", {{"detachable", "yes"}, {"username", "ops"}}).text(), kFirstTask);
    // Waits until the tool has been called, so the task is running when the agent is killed.
    ASSERT_TRUE(testkit::wait_until([&] { return install.recorded_calls().size() == 1; }, 30s));
    // SIGKILL leaves the agent no chance to close the task.
    install.stop(SIGKILL);
    install.release_gate();

    ASSERT_NO_THROW(install.start());
    ConsoleStub stub;
    AgentCall call = install.console_call("get-host-info", "5", stub.port(), "tok-after");
    call.last_update = "";   // a console that holds no task of this agent
    install.call(call);
    // Any record of task 1 will do; the checks below show how it was closed.
    const Tree record = stub.wait_for_record("1", [](const Tree&) { return true; });
    ASSERT_FALSE(record.empty());
    EXPECT_NE(record.get("finished", "null"), "null");
    // A task left running by a killed agent is closed with errorcode -1.
    EXPECT_EQ(record.get("errorcode", ""), "-1");
    EXPECT_EQ(record.get("cmd", ""), "../standby/zovctl -f qcf_list --mode GUI ");
}

class AgentDownloadTest : public AgentApiTest {
protected:
    HttpReply get_file(const std::string& name, bool gzip = true)
    {
        AgentCall call;
        call.command = "get-file";
        call.passphrase = install.passphrase;
        call.form = {{"filename", name}};
        call.gzip = gzip;
        return install.call(call);
    }
};

TEST_F(AgentDownloadTest, OnlyRegularFilesUnderTheDownloadRootAreServed)
{
    const std::string standby = install.standby_dir;
    testkit::write_file(standby + "/pkg.txt", "package body");
    testkit::write_file(install.root / "outside.txt", "secret outside");
    fs::create_symlink(install.root / "outside.txt", standby + "/link-out.txt");
    fs::create_symlink(standby + "/pkg.txt", standby + "/link-in.txt");
    fs::create_directories(standby + "/folder");
    // A file name holding a quote and CR LF, as could be used to add a header to the download's
    // answer.
    const std::string evil = "evil\"\r\nX-Injected: 1.txt";
    testkit::write_file(standby + "/" + evil, "evil body");

    // A file under the root is sent; a missing one under the root is an empty
    // download; any other name is refused with an answer that says so.
    const std::string refused = refusal_body(agent::msg::file_refused);
    struct Row {
        std::string name;
        std::string disposition;   // the offered file name; "" for the refusal
        std::string content;
    };
    // Names under the root are served, a symlink included when its target is under the root too;
    // backslashes, "..", absolute names outside the root, links that lead out and folders are
    // refused.
    const std::vector<Row> rows = {
        {"../standby/pkg.txt", "pkg.txt", "package body"},
        {standby + "/pkg.txt", "pkg.txt", "package body"},
        {"../standby/link-in.txt", "link-in.txt", "package body"},
        {"../standby/" + evil, "evil___X-Injected: 1.txt", "evil body"},
        {"../standby/missing.txt", "missing.txt", ""},
        {"../standby/folder/missing.txt", "missing.txt", ""},
        {"..\\standby\\pkg.txt", "", refused},
        {install.root / "outside.txt", "", refused},
        {"../standby/../outside.txt", "", refused},
        {"../standby/link-out.txt", "", refused},
        {"../standby/folder", "", refused},
        {"../standby", "", refused},
        {"../missing-outside.txt", "", refused},
        {"/etc/passwd", "", refused},
        {"", "", refused},
    };
    for (const auto& row : rows) {
        for (bool gzip : {true, false}) {
            const HttpReply reply = get_file(row.name, gzip);
            ASSERT_TRUE(reply.complete()) << row.name << ": " << reply.error;
            EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(reply.header("X-zovagent"), "yes") << row.name;
            // In no row may the answer contain a header injected through the file name.
            EXPECT_EQ(reply.headers.count("X-Injected"), 0u) << row.name;
            if (row.disposition.empty()) {
                EXPECT_EQ(reply.headers.count("Content-Disposition"), 0u) << row.name;
                EXPECT_EQ(reply.header("Content-Type"), "application/json") << row.name;
                EXPECT_EQ(reply.text(), row.content) << row.name;
                continue;
            }
            EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"" + row.disposition + "\"")
                << row.name;
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(row.content.size())) << row.name;
            EXPECT_EQ(reply.body, row.content) << row.name;
            // A file download has no Content-Type and is not compressed, even when gzip was
            // accepted.
            EXPECT_EQ(reply.headers.count("Content-Type"), 0u) << row.name;
            EXPECT_EQ(reply.headers.count("Content-Encoding"), 0u) << row.name;
        }
    }
    EXPECT_TRUE(install.recorded_calls().empty());
}

// Values from a request reach the log escaped: none can start a line of its own.
TEST_F(AgentDownloadTest, RequestValuesCannotForgeLogLines)
{
    // The forged text starts with CR LF, so unescaped it would begin a log line of its own.
    const std::string forged = "\r\n20990101T000000 forged line";
    get_file("../standby/x" + forged);
    install.command("standby-version", {{"optional", "--flag" + forged}, {"u", "user" + forged}});
    // The CR LF shows in the log as the four characters \r\n, so the text stays on its line.
    ASSERT_TRUE(install.log_contains(agent::msg::download_base_name + std::string("x\\r\\n20990101T000000 forged line")));
    ASSERT_TRUE(install.log_contains(agent::msg::command_line_run));
    const std::string log = install.log_text();
    EXPECT_NE(log.find("--flag\\r\\n20990101T000000 forged line"), std::string::npos);
    // No log line begins with the forged text.
    EXPECT_EQ(log.find("\n20990101T000000 forged"), std::string::npos);
}

TEST(AgentDownloadRoot, TheSettingMovesTheRoot)
{
    AgentInstall install;
    const std::string downloads = install.root / "downloads";
    fs::create_directories(downloads);
    testkit::write_file(downloads + "/report.txt", "report");
    testkit::write_file(install.standby_dir + "/pkg.txt", "package body");
    install.write_conf("download_root=" + downloads + "\n");
    ASSERT_NO_THROW(install.start());
    // The file under the moved root is served; the default root's file is now refused.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {downloads + "/report.txt", "report"}, {"../standby/pkg.txt", ""}}) {
        // A file outside the root it was moved to is refused.
        const HttpReply reply = install.command("get-file", {{"filename", name}});
        EXPECT_EQ(reply.headers.count("Content-Disposition"), content.empty() ? 0u : 1u) << name;
        if (!content.empty())
            EXPECT_EQ(reply.body, content) << name;
        else
            EXPECT_NE(reply.text().find(agent::msg::file_refused), std::string::npos) << name;
    }
}

TEST(AgentTableRows, TheConfigurationAddsAndReplacesCommands)
{
    AgentInstall install;
    // The second text adds the row hello and replaces the row status.
    install.write_conf("", "hello=zovctl -V\nstatus=zovctl -f qcf_list\n");
    ASSERT_NO_THROW(install.start());
    const Tree added = sync_record(install.command("hello"), "added row");
    EXPECT_EQ(added.get("cmd", ""), "../standby/zovctl -V --mode GUI ");
    const Tree replaced = sync_record(install.command("status"), "replaced row");
    EXPECT_EQ(replaced.get("cmd", ""), "../standby/zovctl -f qcf_list --mode GUI ");
    const auto calls = install.recorded_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The replaced status row runs the new arguments, followed by "--mode GUI".
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-f", "qcf_list", "--mode", "GUI"}));
}

// Command-line modes that do not touch the pid store.
TEST(AgentModes, EachModePrintsItsTextAndEndsWithItsStatus)
{
    AgentInstall install;
    const std::string help = agent::AgentConfig::help_text() + "\n";
    const std::string daemon_error =
        std::string(runtime::msg::daemon_argument_invalid) + "\n";
    const std::string option_error = std::string(runtime::msg::error_prefix) + "*";
    const std::string reset = std::string(agent::msg::repo_reset) + "\n";
    const std::string purged = std::string(runtime::msg::repo_purged) + "\n";
    struct Row {
        std::string what;
        std::string conf;        // "ok", "no passphrase", "malformed", "no log folder", "bad address", "none"
        std::string args;
        std::string out;
        std::string err;         // exact, or a prefix when it ends with "*"
        int exit_code;
    };
    const std::vector<Row> rows = {
        {"no option", "ok", "", help, "", 0},
        {"help", "ok", "-h", help, "", 0},
        {"version", "ok", "-V", "2.0.10.18545\n", "", 0},
        {"version without any file", "none", "--version", "2.0.10.18545\n", "", 0},
        {"no-detach alone", "ok", "-i", "", "", 0},
        {"debug alone", "ok", "-g", "", "", 0},
        {"repo alone", "ok", "-r other.db", "", "", 0},
        {"config alone", "malformed", "-c conf/zovagent.conf", "", "", 0},
        {"daemon word in capitals", "ok", "-d Start", "", daemon_error, 1},
        {"unknown option", "ok", "-q", "", option_error, 1},
        {"purge days not a number", "ok", "-p seven", "", option_error, 1},
        {"clear", "ok", "-x", reset, "", 0},
        {"purge", "ok", "-p 7", purged, "", 0},
        {"clear wins over start", "ok", "-d start -x", reset, "", 0},
        {"purge wins over clear", "ok", "-x -p 7", purged, "", 0},
        {"clear without passphrase", "no passphrase", "-x", "", std::string(runtime::msg::passphrase_missing) + "\n", 1},
        {"purge without passphrase", "no passphrase", "-p 1", "", std::string(runtime::msg::passphrase_missing) + "\n", 1},
        {"start without passphrase", "no passphrase", "-i -d start", "", std::string(runtime::msg::passphrase_missing) + "\n", 1},
        {"help without passphrase", "no passphrase", "-h", help, "", 0},
        {"malformed file", "malformed", "-x", "", std::string("*") + runtime::msg::config_unreadable + "\n", 1},
        {"no log folder", "no log folder", "-i -d start", "", std::string(runtime::msg::log_unusable) + "\n", 1},
        {"listener address unknown", "bad address", "-i -d start", "", std::string(runtime::msg::exception_in_main) + "*", 1},
        {"port taken", "ok", "-i -d start", "", std::string(runtime::msg::exception_in_main) + "*", 1},
    };
    // A listener of this process holds the port that the configuration
    // names (for the last row; the others do not listen).
    ConsoleStub holder;
    install.conf_port = holder.port();
    for (const auto& row : rows) {
        const std::string conf_file = install.agent_dir + "/conf/zovagent.conf";
        // Each row writes the configuration it needs before the agent runs in its mode.
        if (row.conf == "none")
            fs::remove(conf_file);
        else if (row.conf == "no passphrase")
            install.write_conf("", "", false);
        else if (row.conf == "malformed")
            testkit::write_file(conf_file, "[general]\nthis line is no setting\n");
        else if (row.conf == "no log folder")
            install.write_conf("logdir=no-such-folder\n");
        else if (row.conf == "bad address") {
            install.write_conf();
            std::string text = testkit::read_file(conf_file);
            const std::string line = "listener_address=127.0.0.1";
            // The listener address is swapped for a host name that cannot resolve.
            text.replace(text.find(line), line.size(), "listener_address=no-such-host.invalid");
            testkit::write_file(conf_file, text);
        }
        else
            install.write_conf();
        const ModeResult r = install.run(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, row.out) << row.what;
        // A leading '*' makes the rest a suffix to match; a trailing '*', as the next branch
        // checks, makes it a prefix.
        if (!row.err.empty() && row.err.front() == '*') {
            const std::string tail = row.err.substr(1);
            EXPECT_TRUE(r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
                << row.what << ": " << r.err;
        } else if (!row.err.empty() && row.err.back() == '*') {
            EXPECT_EQ(r.err.rfind(row.err.substr(0, row.err.size() - 1), 0), 0u) << row.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, row.err) << row.what;
        }
    }
    // The repository modes worked on the file they were given.
    EXPECT_TRUE(fs::exists(install.agent_dir + "/conf/zovagent.db"));
    // "-r other.db" alone created no file, so the repository modes used conf/zovagent.db.
    EXPECT_FALSE(fs::exists(install.agent_dir + "/other.db"));
}

}  // namespace
