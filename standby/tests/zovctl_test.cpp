// Runs the stand-in zovctl as a child, with command lines formed the way
// the agent forms them (table entry, optional text, " --mode GUI ", quoted
// request values, run through /bin/sh -c), and checks its tagged output,
// exit codes, state folder and test hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/testkit/testkit.h"

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

// Adjacent literals join here, so ZOV_BINARY_DIR has to expand to a string literal.
const std::string kTool = ZOV_BINARY_DIR "/standby/zovctl";
// The markers are spelled out again rather than taken from TaggedWriter, so any change to their
// text makes these tests fail.
const std::string kStartJson = "---GUI_TAG_START_JSON---";
const std::string kEndJson = "---GUI_TAG_END_JSON---";
const std::string kStartError = "---GUI_TAG_START_ERROR---";
const std::string kEndError = "---GUI_TAG_END_ERROR---";
const std::string kStartProgress = "---GUI_TAG_START_PROGRESS---";
const std::string kEndProgress = "---GUI_TAG_END_PROGRESS---";

// The blocks of a tagged output, read the way the agent reads them.
struct Tagged {
    std::vector<std::string> progress;  // text of each closed progress block
    std::vector<std::string> errors;    // text of each closed error block
    // Lines from every JSON block are joined into this one text, so two blocks would not parse as
    // one. Callers check json_blocks to ensure there was exactly one.
    std::string json_text;              // every JSON block's lines
    int json_blocks = 0;

    bool has_json() const { return json_blocks > 0; }

    // read_json throws on text that does not parse; ok() catches that.
    pt::ptree json() const
    {
        pt::ptree tree;
        std::istringstream in(json_text);
        pt::read_json(in, tree);
        return tree;
    }

    bool progress_contains(const std::string& text) const
    {
        for (const auto& p : progress)
            if (p.find(text) != std::string::npos)
                return true;
        return false;
    }
};

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Markers are matched at the start of a line, and lines outside any block are dropped. A progress
// or error block with no end marker adds nothing, which is how a tool that dies mid-step shows up.
// JSON lines are kept as they come.
Tagged parse_tagged(const std::string& output)
{
    Tagged t;
    bool in_json = false, in_progress = false, in_error = false;
    std::string progress, error;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (starts_with(line, kStartJson)) {
            in_json = true;
            // The count rises at the start marker, so an unclosed JSON block still counts.
            ++t.json_blocks;
        } else if (starts_with(line, kEndJson)) {
            in_json = false;
        } else if (starts_with(line, kStartProgress)) {
            in_progress = true;
        } else if (starts_with(line, kEndProgress)) {
            in_progress = false;
            // Block text is stored only when the end marker arrives.
            t.progress.push_back(progress);
            progress.clear();
        } else if (starts_with(line, kStartError)) {
            in_error = true;
        } else if (starts_with(line, kEndError)) {
            in_error = false;
            t.errors.push_back(error);
            error.clear();
        } else if (in_json) {
            t.json_text += line + "\n";
        } else if (in_progress) {
            progress += line + "\n";
        } else if (in_error) {
            error += line + "\n";
        }
    }
    return t;
}

// Single quotes for /bin/sh, as the agent puts around every request value.
using testkit::sh_quote;

// The request values the agent appends to a table entry.
struct Request {
    std::string optional;
    std::string pid;
    std::string user;
    std::string password;
    std::string json_file;
    std::string qcf;
};

// user and password stay empty here; a test sets them on the returned Request when it needs them.
Request req(const std::string& qcf, const std::string& optional = "", const std::string& json_file = "",
            const std::string& pid = "")
{
    Request r;
    r.qcf = qcf;
    r.optional = optional;
    r.json_file = json_file;
    r.pid = pid;
    return r;
}

// The shell command the agent would run for table entry line (the part
// after "zovctl").
std::string agent_command(const std::string& line, const Request& r)
{
    // The order is: tool, table entry, optional text quoted as one word, " --mode GUI ", then -a
    // pid, -u, -p, -j and -d. For example, req("alpha", "-r 100 -t 1") appends '-r 100 -t 1'
    // --mode GUI  -d 'alpha'. The record test shows the optional text arriving as a single
    // argument.
    std::string cmd = sh_quote(kTool) + (line.empty() ? "" : " " + line);
    if (!r.optional.empty())
        cmd += " " + sh_quote(r.optional);
    cmd += " --mode GUI ";
    if (!r.pid.empty())
        cmd += " -a pid=" + sh_quote(r.pid);
    if (!r.user.empty())
        cmd += " -u " + sh_quote(r.user);
    if (!r.password.empty())
        cmd += " -p " + sh_quote(r.password);
    if (!r.json_file.empty())
        cmd += " -j " + sh_quote(r.json_file);
    if (!r.qcf.empty())
        cmd += " -d " + sh_quote(r.qcf);
    return cmd;
}

struct Call {
    int exit_code = -1;
    Tagged out;  // standard output
    Tagged err;  // standard error
    std::string out_text;
    std::string err_text;
};

class ZovctlTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    // Each test gets its own state folder inside its temporary folder. Every call claims the host
    // name hostA, which the listing checks expect as source.
    std::map<std::string, std::string> env = {
        {"ZOVCTL_STATE_DIR", dir / "state"},
        {"ZOVCTL_STEP_MS", "0"},
        {"ZOVCTL_HOSTNAME", "hostA"},
    };
    int json_count = 0;

    // Values from extra replace the fixture's by key. Each value is shell-quoted, so a path with
    // spaces stays one word. For example: env ZOVCTL_HOSTNAME='hostA' ZOVCTL_STATE_DIR='...'
    // ZOVCTL_STEP_MS='0'.
    std::string env_prefix(const std::map<std::string, std::string>& extra) const
    {
        std::map<std::string, std::string> all = env;
        for (const auto& kv : extra)
            all[kv.first] = kv.second;
        std::string s = "env";
        for (const auto& kv : all)
            s += " " + kv.first + "=" + sh_quote(kv.second);
        return s + " ";
    }

    // Runs a shell command line; standard output and error apart, or
    // merged into out like the agent reads them.
    Call run_line(const std::string& command, const std::map<std::string, std::string>& extra = {},
                  bool merged = false)
    {
        // The file is emptied first, so a merged run, or one that writes nothing to standard
        // error, does not read an earlier call's text.
        std::string err_file = dir / "stderr.txt";
        testkit::write_file(err_file, "");
        // In a subshell: run_shell sends the shell's own standard error to
        // its output, the tool's goes where asked.
        std::string redirect = merged ? " 2>&1" : " 2>" + sh_quote(err_file);
        auto r = testkit::run_shell("(" + env_prefix(extra) + command + redirect + ")");
        Call c;
        c.exit_code = r.exit_code;
        c.out_text = r.output;
        c.err_text = testkit::read_file(err_file);
        c.out = parse_tagged(c.out_text);
        c.err = parse_tagged(c.err_text);
        return c;
    }

    Call run(const std::string& line, const Request& r = {}, const std::map<std::string, std::string>& extra = {})
    {
        return run_line(agent_command(line, r), extra);
    }

    std::string json_file(const std::string& content)
    {
        // The counter gives each request file a new name (req1.json, req2.json, ...), so files
        // written earlier in a test are not overwritten.
        std::string path = dir / ("req" + std::to_string(++json_count) + ".json");
        testkit::write_file(path, content);
        return path;
    }

    // A successful call: no error block, one JSON result that reads.
    pt::ptree ok(const Call& c, const std::string& what)
    {
        // EXPECT rather than ASSERT lets the remaining checks report too.
        EXPECT_EQ(c.exit_code, 0) << what << "\n" << c.out_text << c.err_text;
        EXPECT_TRUE(c.err.errors.empty()) << what << ": " << c.err_text;
        EXPECT_EQ(c.out.json_blocks, 1) << what << "\n" << c.out_text;
        try {
            return c.out.json();
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": JSON does not read: " << e.what() << "\n" << c.out_text;
            // An empty tree lets callers go on and get default values from get().
            return {};
        }
    }

    void create_qcf(const std::string& name, const std::string& db = "PROD")
    {
        // env_file is the only field that carries the name, and later checks find the QCF under
        // it. Reusing an existing QCF's env_file is rejected, as NewQcfAnswersAreChecked shows.
        std::string answers = R"({"db_name":")" + db +
                              R"(","standby_host":"hostB","standby_instance":"SB1","standby_unique_name":"SB1U","env_file":")" +
                              name + R"("})";
        pt::ptree r = ok(run("-o setup --action new", req("", "", json_file(answers))), "create " + name);
        // ASSERT in a void helper returns only from the helper, not from the test.
        ASSERT_EQ(r.get("created", ""), "Y") << name;
    }

    // Name -> source/destination/version as the tool lists them.
    std::map<std::string, pt::ptree> qcf_list()
    {
        pt::ptree r = ok(run("-f qcf_list"), "qcf_list");
        std::map<std::string, pt::ptree> out;
        // A result with no qcf_list member gives an empty map instead of throwing.
        if (auto entries = r.get_child_optional("qcf_list"))
            for (const auto& e : *entries)
                out[e.second.get("qcf", "")] = e.second;
        return out;
    }

    pt::ptree gap_report(const std::string& qcf)
    {
        // get_child throws if the result has no log_gap_report.
        return ok(run("-i", req(qcf)), "log gap report").get_child("log_gap_report");
    }
};

TEST_F(ZovctlTest, AnswersEveryCommandOfTheAgentTable)
{
    // beta exists for the activate-nosync row, and it must survive the delete-qcf row.
    create_qcf("beta", "SALES");

    struct Row {
        std::string command;  // agent command name
        std::string line;     // table entry after "zovctl"
        Request request;
        std::string json;     // content of the -j file, "" for none
        std::string key;      // a key the browser reads from the result
        bool long_running;
    };
    // These answers create alpha in the setup-new row. Every later row that names alpha depends on
    // that row running first.
    const std::string answers =
        R"({"db_name":"PROD","standby_host":"hostB","standby_instance":"PRODSB","standby_unique_name":"PRODSB","env_file":"alpha"})";
    // Rows run in order and share one state folder. delete-qcf comes last because it removes
    // alpha.
    const std::vector<Row> rows = {
        {"standby-version", "-V", {}, "", "varnock_fullversion", false},
        {"setup-new", "-o setup --action new", {}, answers, "validation", false},
        {"show-qcfs", "-f qcf_list", {}, "", "qcf_list", false},
        {"qcf-edit-view", "-o setup", req("alpha"), "", "settings", false},
        {"qcf-edit", "-o setup --action edit", req("alpha"), R"({"settings":{"retention_days":"14"}})",
         "validation", false},
        {"setup-install", "-o setup --action install", req("alpha"), "", "installed", false},
        {"status-database", "-o status", req("alpha"), "", "db_status", false},
        {"status", "-o status", req("alpha"), "", "db_status", false},
        {"csd-new (form)", "--csd", req("alpha"), "", "prechecks", false},
        {"csd-new", "--csd", req("alpha"), R"({"stop_point_yn":"N","start_option":"new"})",
         "stop_point_yn", true},
        {"stop-database", "-o stop", req("alpha"), "", "db_status", false},
        {"start-database", "-o start", req("alpha"), "", "db_status", false},
        {"restart-database", "-o restart", req("alpha"), "", "db_status", false},
        {"log-gap-report", "-i", req("alpha"), "", "log_gap_report", false},
        {"send-logs", "", req("alpha"), "", "sent", true},
        {"send-logs (one)", "", req("alpha", "-r 100 -t 1"), "", "sent", true},
        {"apply-logs", "apply", req("alpha"), "", "applied_sequence", true},
        {"refresh-control", "-f create_standby_ctl -a batch=Y", req("alpha"), "", "control_file", true},
        {"refresh-datafile", "-f refresh_datafile", req("alpha", "-a file_id=3"), "", "file_id", true},
        {"sync (form)", "--sync", req("alpha"), "", "sync_method", false},
        {"sync", "--sync", req("alpha"), R"({"sync_method":"incremental"})", "applied_sequence", true},
        {"switchover", "-o switchover", req("alpha"), "", "source", true},
        {"upgrade (form)", "-o upgrade", req("alpha"), "", "upgrade_required", false},
        {"upgrade", "-o upgrade", req("alpha"), "{}", "upgraded", false},
        {"create-support-package", "-f support_package", req("alpha", "", "", "4242"), "", "support_package",
         false},
        {"daemon-action", "-D", req("alpha", "stop"), "", "service", false},
        {"activate-sync", "-o activate --force --nosync", req("alpha"), "", "db_role", true},
        {"activate-nosync", "-o activate --force", req("beta"), "", "db_role", true},
        {"setup-uninstall", "-o setup --action uninstall", req("alpha"), "", "installed", false},
        {"delete-qcf", "-f delete_qcf", req("", "-a qcf=alpha"), "", "deleted", false},
    };
    for (const auto& row : rows) {
        Request r = row.request;
        // Rows with JSON each get a new request file.
        if (!row.json.empty())
            r.json_file = json_file(row.json);
        Call c = run(row.line, r);
        pt::ptree result = ok(c, row.command);
        EXPECT_TRUE(result.get_child_optional(row.key)) << row.command << " lacks " << row.key << "\n" << c.out_text;
        // A long-running command must write at least four progress blocks, one of them containing
        // "done", and return done "1" with a non-empty pid.
        if (row.long_running) {
            EXPECT_GE(c.out.progress.size(), 4u) << row.command;
            EXPECT_TRUE(c.out.progress_contains("done")) << row.command;
            EXPECT_EQ(result.get("done", ""), "1") << row.command;
            EXPECT_NE(result.get("pid", ""), "") << row.command;
        }
    }
    // The delete-qcf row removed alpha, and beta is untouched.
    EXPECT_EQ(qcf_list().count("alpha"), 0u);
    EXPECT_EQ(qcf_list().count("beta"), 1u);
}

TEST_F(ZovctlTest, ResultsAgreeWithEachOtherAcrossCalls)
{
    const std::string version = ok(run("-V"), "version").get("varnock_fullversion", "");
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(qcf_list().empty());

    create_qcf("alpha");
    auto list = qcf_list();
    ASSERT_EQ(list.count("alpha"), 1u);
    EXPECT_EQ(list["alpha"].get("source", ""), "hostA");
    EXPECT_EQ(list["alpha"].get("destination", ""), "hostB");
    // A new QCF records the version the tool reports for -V.
    EXPECT_EQ(list["alpha"].get("version", ""), version);

    // The standby lags; a switchover is refused until the logs are shipped
    // and applied.
    Request alpha = req("alpha");
    // A fresh QCF starts with an archive log gap, so the switchover below has something to refuse.
    ASSERT_GT(gap_report("alpha").get<int>("archive_log_gap"), 0);
    Call refused = run("-o switchover", alpha);
    // Exit code 2 marks a refused request.
    EXPECT_EQ(refused.exit_code, 2);
    // The standby is started first; FailuresGiveOneErrorBlock shows apply refused while it is not
    // started.
    ok(run("-o start", alpha), "start");
    // An empty table entry is send-logs.
    ok(run("", alpha), "send logs");
    EXPECT_EQ(gap_report("alpha").get<int>("transfer_log_gap"), 0);
    // Shipping closes only the transfer gap; the archive gap stays until the logs are applied.
    EXPECT_GT(gap_report("alpha").get<int>("archive_log_gap"), 0);
    ok(run("apply", alpha), "apply logs");
    EXPECT_EQ(gap_report("alpha").get<int>("archive_log_gap"), 0);

    pt::ptree sw = ok(run("-o switchover", alpha), "switchover");
    // The switchover swaps the pair: hostB becomes source and hostA destination.
    EXPECT_EQ(sw.get("source", ""), "hostB");
    list = qcf_list();
    EXPECT_EQ(list["alpha"].get("source", ""), "hostB");
    EXPECT_EQ(list["alpha"].get("destination", ""), "hostA");

    // Edits show in the next view.
    Request edit = req("alpha", "", json_file(R"({"settings":{"archive_dest":"/arch/x"}})"));
    pt::ptree edited = ok(run("-o setup --action edit", edit), "edit");
    EXPECT_EQ(edited.get("updated", ""), "Y");
    EXPECT_EQ(ok(run("-o setup", alpha), "view").get("settings.archive_dest", ""), "/arch/x");

    // A newer tool sees the QCF as obsolete until it is upgraded.
    std::map<std::string, std::string> newer = {{"ZOVCTL_VERSION", "8.1.2.100"}};
    EXPECT_EQ(ok(run("-o upgrade", alpha, newer), "upgrade form").get("upgrade_required", ""), "Y");
    ok(run("-o upgrade", req("alpha", "", json_file("{}")), newer), "upgrade");
    EXPECT_EQ(qcf_list()["alpha"].get("version", ""), "8.1.2.100");

    // The support package is a real file that can be fetched.
    pt::ptree sp = ok(run("-f support_package", req("alpha", "", "", "77")), "support package");
    std::string file = sp.get("support_package", "");
    ASSERT_TRUE(boost::filesystem::exists(file)) << file;
    EXPECT_NE(testkit::read_file(file).find("process: 77"), std::string::npos);

    // The daemon runs detached between calls; a stopped one is told by the
    // exit status of the status query too.
    EXPECT_EQ(ok(run("-D", req("alpha", "start")), "daemon start").get("status", ""), "running");
    EXPECT_EQ(ok(run("-D", req("alpha", "status")), "daemon status").get("status", ""), "running");
    EXPECT_EQ(ok(run("-D", req("alpha", "stop")), "daemon stop").get("status", ""), "stopped");
    const Call stopped = run("-D", req("alpha", "status"));
    // ok() is not used here because it expects exit 0; a stopped daemon answers with exit 10 and
    // still writes its JSON.
    EXPECT_EQ(stopped.exit_code, 10);
    EXPECT_EQ(stopped.out.json().get("status", ""), "stopped");

    // Deleting is asked of both hosts: the second finds nothing, quietly.
    EXPECT_EQ(ok(run("-f delete_qcf", req("", "-a qcf=alpha")), "delete").get("deleted", ""), "Y");
    // The second delete finds nothing and still succeeds, with deleted "N".
    EXPECT_EQ(ok(run("-f delete_qcf", req("", "-a qcf=alpha")), "delete again").get("deleted", ""), "N");
    EXPECT_TRUE(qcf_list().empty());
}

// Two hosts sharing their QCFs: each knows the QCFs that name it, both keep
// knowing one across a switchover and back, a third host knows none of them.
TEST_F(ZovctlTest, HostsOfAPairKnowTheirQcfAcrossSwitchovers)
{
    const std::string shared = dir / "shared";
    // Set before any call, so every call in this test, create_qcf included, keeps its QCFs in the
    // shared folder.
    env["ZOVCTL_SHARED_DIR"] = shared;
    // HOSTB differs in case from the destination hostB recorded at creation. Each host gets its
    // own state folder.
    const std::map<std::string, std::string> hostB = {{"ZOVCTL_HOSTNAME", "HOSTB"},
                                                      {"ZOVCTL_STATE_DIR", dir / "stateB"}};
    const std::map<std::string, std::string> hostC = {{"ZOVCTL_HOSTNAME", "hostC"},
                                                      {"ZOVCTL_STATE_DIR", dir / "stateC"}};
    create_qcf("alpha");
    const auto listed_on = [&](const std::map<std::string, std::string>& host) {
        pt::ptree r = ok(run("-f qcf_list", {}, host), "qcf_list");
        std::vector<std::string> names;
        for (const auto& e : r.get_child("qcf_list"))
            names.push_back(e.second.get("qcf", "") + ":" + e.second.get("source", ""));
        return names;
    };
    EXPECT_EQ(listed_on({}), std::vector<std::string>{"alpha:hostA"});
    EXPECT_EQ(listed_on(hostB), std::vector<std::string>{"alpha:hostA"}) << "host names compare case-insensitively";
    EXPECT_TRUE(listed_on(hostC).empty());
    // A host that does not know the QCF is answered as if it did not exist.
    EXPECT_EQ(run("-i", req("alpha"), hostC).exit_code, 2);

    Request alpha = req("alpha");
    ok(run("--csd", req("alpha", "", json_file(R"({"start_option":"new"})"))), "create standby");
    pt::ptree sw = ok(run("-o switchover", alpha), "switchover");
    EXPECT_EQ(sw.get("source", ""), "hostB");
    // The new source runs the next steps.
    ok(run("--sync", req("alpha", "", json_file(R"({"sync_method":"incremental"})")), hostB), "sync on B");
    EXPECT_EQ(ok(run("-o switchover", alpha, hostB), "switchover back").get("source", ""), "hostA");
    EXPECT_EQ(listed_on({}), std::vector<std::string>{"alpha:hostA"});
    EXPECT_EQ(listed_on(hostB), std::vector<std::string>{"alpha:hostA"});
    EXPECT_EQ(ok(run("-o activate --force", alpha), "activate").get("db_role", ""), "primary");
    // After activation the standby is primary too, so no switchover target is left.
    EXPECT_EQ(run("-o switchover", alpha).exit_code, 2) << "no standby is left to switch to";
    // A new standby database makes the configuration whole again.
    ok(run("--csd", req("alpha", "", json_file(R"({"start_option":"new"})"))), "create standby again");
    EXPECT_EQ(ok(run("-o status", alpha), "status").get("db_role", ""), "standby");

    // What is the host's own stays its own.
    const std::string package = ok(run("-f support_package", alpha), "package").get("support_package", "");
    // rfind(prefix, 0) == 0 tests for a prefix: the package lies under hostA's own state folder,
    // not the shared one.
    EXPECT_EQ(package.rfind(dir / "state", 0), 0u) << package;
    // hostC does not know alpha, so the file stays. hostB does know it, and its delete removes
    // alpha for both hosts.
    EXPECT_EQ(ok(run("-f delete_qcf", req("", "-a qcf=alpha"), hostC), "delete on C").get("deleted", ""), "N");
    EXPECT_EQ(ok(run("-f delete_qcf", req("", "-a qcf=alpha"), hostB), "delete on B").get("deleted", ""), "Y");
    EXPECT_TRUE(listed_on({}).empty());
}

TEST_F(ZovctlTest, NewQcfAnswersAreChecked)
{
    create_qcf("alpha");
    struct Case {
        std::string answers;
        std::string field;  // the field that must carry a message
    };
    // Each case breaks one rule, in order: an instance name with '-', an env_file with a space, an
    // unknown db_name, a missing standby_host, and env_file "alpha", which alpha already uses.
    const std::vector<Case> cases = {
        {R"({"db_name":"PROD","standby_host":"hostB","standby_instance":"SB-1","standby_unique_name":"U","env_file":"x1"})",
         "standby_instance"},
        {R"({"db_name":"PROD","standby_host":"hostB","standby_instance":"SB","standby_unique_name":"U","env_file":"a b"})",
         "env_file"},
        {R"({"db_name":"NOPE","standby_host":"hostB","standby_instance":"SB","standby_unique_name":"U","env_file":"x2"})",
         "db_name"},
        {R"({"db_name":"PROD","standby_instance":"SB","standby_unique_name":"U","env_file":"x3"})", "standby_host"},
        {R"({"db_name":"PROD","standby_host":"hostB","standby_instance":"SB","standby_unique_name":"U","env_file":"alpha"})",
         "env_file"},
    };
    for (const auto& c : cases) {
        pt::ptree r = ok(run("-o setup --action new", req("", "", json_file(c.answers))), c.answers);
        EXPECT_EQ(r.get("created", ""), "N") << c.answers;
        EXPECT_NE(r.get("validation." + c.field, ""), "") << c.answers;
    }
    // None of the rejected answers created a QCF.
    EXPECT_EQ(qcf_list().size(), 1u);

    // Without answers the tool offers the form and the host's databases.
    pt::ptree form = ok(run("-o setup --action new"), "form");
    EXPECT_EQ(form.get_child("db_list").size(), 2u);
    EXPECT_EQ(form.get("form.source_host", ""), "hostA");
}

TEST_F(ZovctlTest, FailuresGiveOneErrorBlockOnStandardErrorAndAnExitCode)
{
    create_qcf("alpha");
    // The JSON is cut off, so it cannot parse.
    testkit::write_file(dir / "bad.json", "{\"a\": ");
    struct Case {
        std::string line;
        Request request;
        std::map<std::string, std::string> env;
        int exit_code;
    };
    // The expected codes are 3 for a failure forced through ZOVCTL_FAIL (a command name, a comma
    // list or "all"), 2 for a refused request or unusable input, and 1 for a command line the tool
    // does not accept.
    const std::vector<Case> cases = {
        {"-f qcf_list", {}, {{"ZOVCTL_FAIL", "show-qcfs"}}, 3},
        {"-o status", req("alpha"), {{"ZOVCTL_FAIL", "sync,status"}}, 3},
        {"-V", {}, {{"ZOVCTL_FAIL", "all"}}, 3},
        {"-o status", req("nosuch"), {}, 2},
        {"-i", req("../../etc/passwd"), {}, 2},
        {"-o setup --action new", req("", "", dir / "missing.json"), {}, 2},
        {"-o setup --action new", req("", "", dir / "bad.json"), {}, 2},
        {"-f refresh_datafile", req("alpha", "-a file_id=99"), {}, 2},
        {"apply", req("alpha"), {}, 2},  // standby not started
        {"", req("alpha", "-r 9999 -t 1"), {}, 2},
        {"-z", {}, {}, 1},
        {"-o setup --action bogus", {}, {}, 1},
        {"-o activate", req("alpha"), {}, 1},  // no --force
        {"-D", req("alpha", "restart"), {}, 1},
        {"-i", {}, {}, 1},  // no QCF
        {"-V -i", {}, {}, 1},
    };
    for (const auto& c : cases) {
        Call r = run(c.line, c.request, c.env);
        std::string what = agent_command(c.line, c.request);
        EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out_text << r.err_text;
        // This ASSERT stops the whole test at the first case without exactly one error block.
        ASSERT_EQ(r.err.errors.size(), 1u) << what << "\n" << r.err_text;
        EXPECT_NE(r.err.errors[0], "") << what;
        EXPECT_TRUE(r.out.errors.empty()) << what;
        EXPECT_FALSE(r.out.has_json()) << what << "\n" << r.out_text;
    }
    // Nothing above changed the QCF.
    EXPECT_EQ(gap_report("alpha").get<int>("archive_log_gap"), 3);
}

// A tool that dies before it reports: plain lines only, the reason last on
// standard error, and the exit code of a failure asked for.
TEST_F(ZovctlTest, PlainFailureWritesNoBlockAndItsReasonLastOnStandardError)
{
    create_qcf("alpha");
    for (const std::string names : {"status", "all"}) {
        Call r = run("-o status", req("alpha"), {{"ZOVCTL_FAIL_PLAIN", names}});
        EXPECT_EQ(r.exit_code, 3) << names;
        // The output is checked exactly: one start line on standard output, one crash line on
        // standard error, and no markers.
        EXPECT_EQ(r.out_text, "Starting status-database\n") << names;
        EXPECT_EQ(r.err_text, "zovctl: simulated crash of status-database (ZOVCTL_FAIL_PLAIN)\n") << names;
    }
    // Other commands go on as usual.
    EXPECT_EQ(run("-o status", req("alpha"), {{"ZOVCTL_FAIL_PLAIN", "sync"}}).exit_code, 0);
}

TEST_F(ZovctlTest, FailedLongOperationReportsProgressPidAndChangesNothing)
{
    create_qcf("alpha");
    Request sync = req("alpha", "", json_file(R"({"sync_method":"incremental"})"));
    // Merged like the agent reads it.
    Call c = run_line(agent_command("--sync", sync), {{"ZOVCTL_FAIL", "sync"}}, true);
    EXPECT_EQ(c.exit_code, 3);
    EXPECT_EQ(c.out.errors.size(), 1u) << c.out_text;
    EXPECT_EQ(c.out.progress.size(), 4u) << c.out_text;  // two steps, each followed by "done"
    ASSERT_EQ(c.out.json_blocks, 1) << c.out_text;
    pt::ptree j = c.out.json();
    // A failed long operation still returns its JSON, with done "0" and a pid.
    EXPECT_EQ(j.get("done", ""), "0");
    EXPECT_NE(j.get("pid", ""), "");
    EXPECT_EQ(gap_report("alpha").get<int>("archive_log_gap"), 3);

    // A tool that dies without reporting dies during its second step: that
    // step has no "done", and its last word is a plain line.
    Call died = run_line(agent_command("--sync", sync), {{"ZOVCTL_FAIL_PLAIN", "sync"}}, true);
    EXPECT_EQ(died.exit_code, 3);
    EXPECT_TRUE(died.out.errors.empty()) << died.out_text;
    ASSERT_EQ(died.out.progress.size(), 3u) << died.out_text;  // step, "done", step
    EXPECT_EQ(died.out.progress[1], "done\n");
    EXPECT_NE(died.out.progress[2], "done\n");
    // rfind starts before the final newline, so the substring is the last line. For example,
    // "a\nb\n" gives "b\n".
    EXPECT_EQ(died.out_text.substr(died.out_text.rfind('\n', died.out_text.size() - 2) + 1),
              "zovctl: simulated crash of sync (ZOVCTL_FAIL_PLAIN)\n");
    EXPECT_EQ(gap_report("alpha").get<int>("archive_log_gap"), 3);

    // Once nothing is forced to fail, the same request succeeds and closes the gap.
    EXPECT_EQ(ok(run("--sync", sync), "sync").get("done", ""), "1");
    EXPECT_EQ(gap_report("alpha").get<int>("archive_log_gap"), 0);
}

TEST_F(ZovctlTest, CreationStopsAtTheStopPointAndResumes)
{
    create_qcf("alpha");
    Request alpha = req("alpha");
    // Asking to restart when nothing was stopped is refused with 2.
    EXPECT_EQ(run("--csd", req("alpha", "", json_file(R"({"start_option":"restart"})"))).exit_code, 2);

    Request first = alpha;
    // stop_point_yn "Y" halts the creation after pre-flight, before any restoring.
    first.json_file = json_file(R"({"stop_point_yn":"Y","start_option":"new","compress":"N"})");
    Call stopped = run("--csd", first);
    pt::ptree s = ok(stopped, "csd to stop point");
    EXPECT_EQ(s.get("stop_point_yn", ""), "Y");
    EXPECT_EQ(s.get("done", ""), "0");
    EXPECT_EQ(s.get("compress", ""), "N");  // the form comes back for the resume
    EXPECT_TRUE(stopped.out.progress_contains("pre-flight"));
    EXPECT_FALSE(stopped.out.progress_contains("Restoring"));

    // The browser sends the same JSON back with start_option "restart".
    std::ostringstream back;
    // The returned result becomes the next request, changed only in start_option.
    s.put("start_option", "restart");
    pt::write_json(back, s);
    Request resume = alpha;
    resume.json_file = json_file(back.str());
    Call resumed = run("--csd", resume);
    pt::ptree r = ok(resumed, "csd resume");
    EXPECT_EQ(r.get("stop_point_yn", ""), "N");
    EXPECT_EQ(r.get("done", ""), "1");
    EXPECT_TRUE(resumed.out.progress_contains("Restoring"));
    EXPECT_EQ(ok(run("-o status", alpha), "status").get("db_status", ""), "mounted");

    // Nothing is left to resume.
    EXPECT_EQ(run("--csd", resume).exit_code, 2);
}

TEST_F(ZovctlTest, RecordFileHoldsTheArgumentsTheChildReceived)
{
    create_qcf("alpha");
    std::string record = dir / "record.jsonl";
    // The value mixes quotes, $(...) and shell operators. If any shell ever read it unquoted,
    // touch would create the pwned file checked at the end.
    std::string tricky = "p a'ss\"w $(touch " + (dir / "pwned") + ") ;|&";
    Request r = req("alpha", "-r 119 -t 1");
    r.user = "svc user";
    r.password = tricky;
    // The record file gets one line for each call.
    ok(run("", r, {{"ZOVCTL_RECORD", record}}), "send logs");
    ok(run("-f qcf_list", {}, {{"ZOVCTL_RECORD", record}}), "list");

    std::istringstream lines(testkit::read_file(record));
    std::vector<std::vector<std::string>> calls;
    std::string line;
    while (std::getline(lines, line)) {
        pt::ptree arr;
        std::istringstream in(line);
        pt::read_json(in, arr);
        std::vector<std::string> args;
        for (const auto& e : arr)
            args.push_back(e.second.data());
        calls.push_back(args);
    }
    ASSERT_EQ(calls.size(), 2u);
    // Each line is a JSON array of the arguments after the program name. The optional text "-r 119
    // -t 1" arrives as one element, and the tricky password arrives unchanged.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-r 119 -t 1", "--mode", "GUI", "-u", "svc user", "-p", tricky, "-d",
                                                  "alpha"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-f", "qcf_list", "--mode", "GUI"}));
    EXPECT_FALSE(boost::filesystem::exists(dir / "pwned"));
}

TEST_F(ZovctlTest, GateHoldsLongOperationAfterItsFirstProgressBlock)
{
    create_qcf("alpha");
    std::string gate = dir / "gate";
    std::string out = dir / "child.out";
    testkit::write_file(gate, "");
    std::map<std::string, std::string> e = env;
    e["ZOVCTL_GATE"] = gate;
    // Steps take 10 ms here instead of the fixture's 0.
    e["ZOVCTL_STEP_MS"] = "10";
    // The child is started without a shell, with its output going to the out file.
    testkit::Child child({kTool, "--sync", "--mode", "GUI", "-j", json_file("{}"), "-d", "alpha"}, "", e, out);

    // The first block is out (so it was flushed) while the call waits.
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_file(out).find(kEndProgress) != std::string::npos; },
                                    20s));
    EXPECT_TRUE(child.running());
    Tagged held = parse_tagged(testkit::read_file(out));
    EXPECT_EQ(held.progress.size(), 1u);
    EXPECT_FALSE(held.has_json());

    // Removing the gate file lets the call go on.
    boost::filesystem::remove(gate);
    ASSERT_EQ(child.wait(60s), 0);
    Tagged done = parse_tagged(testkit::read_file(out));
    EXPECT_EQ(done.progress.size(), 10u);
    ASSERT_TRUE(done.has_json());
    EXPECT_EQ(done.json().get("done", ""), "1");
}

TEST_F(ZovctlTest, GateHoldsShortCommandBeforeAnyOutput)
{
    std::string gate = dir / "gate";
    std::string out = dir / "child.out";
    std::string started = dir / "started.jsonl";
    testkit::write_file(gate, "");
    std::map<std::string, std::string> e = env;
    e["ZOVCTL_GATE"] = gate;
    // The record file doubles as a sign that the child has started and read its arguments.
    e["ZOVCTL_RECORD"] = started;
    testkit::Child child({kTool, "-f", "qcf_list", "--mode", "GUI"}, "", e, out);
    ASSERT_TRUE(testkit::wait_until([&] { return !testkit::read_file(started).empty(); }, 20s));
    EXPECT_TRUE(child.running());
    // The call is held before it writes anything.
    EXPECT_EQ(testkit::read_file(out), "");
    boost::filesystem::remove(gate);
    ASSERT_EQ(child.wait(60s), 0);
    EXPECT_EQ(parse_tagged(testkit::read_file(out)).json_blocks, 1);
}

TEST_F(ZovctlTest, WithoutGuiModeTheOutputIsPlain)
{
    Call v = run_line(sh_quote(kTool) + " -V");
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_NE(v.out_text.find("8.0.30.1942"), std::string::npos);
    Call bad = run_line(sh_quote(kTool) + " -o nothing");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err_text.rfind("Error: ", 0), 0u) << bad.err_text;
    // Without --mode GUI, no marker appears in any stream.
    EXPECT_EQ((v.out_text + v.err_text + bad.out_text + bad.err_text).find("---GUI_TAG"), std::string::npos);
}

// The daemon's body in the foreground, as a service runs it: it writes a
// line now and then, is seen as running by the GUI queries, refuses a second
// body for the same QCF and ends cleanly on SIGTERM or SIGINT.
TEST_F(ZovctlTest, DaemonBodyRunsUntilAskedToEnd)
{
    create_qcf("alpha");
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string log = dir / "daemon.txt";
        testkit::write_file(log, "");
        std::map<std::string, std::string> vars = env;
        vars["ZOVCTL_DAEMON_MS"] = "50";
        // Without --mode GUI, "-D start" runs the daemon body in the foreground, writing to the
        // log file.
        testkit::Child body({kTool, "-D", "start", "-d", "alpha"}, "", vars, log);
        ASSERT_TRUE(testkit::wait_until(
            [&] { return testkit::read_file(log).find("zovctl daemon of alpha is running") != std::string::npos; },
            5s));
        EXPECT_EQ(ok(run("-D", req("alpha", "status")), "status").get("status", ""), "running");
        // A second body for the same QCF is refused with 2.
        const Call second = run_line(sh_quote(kTool) + " -D start -d alpha");
        EXPECT_EQ(second.exit_code, 2);
        // No beta QCF exists in this test.
        EXPECT_EQ(run("-D", req("beta", "status")).exit_code, 2);  // no such QCF
        body.signal(sig);
        // A signal ends the body with exit 0.
        EXPECT_EQ(body.wait(5000ms), 0);
        EXPECT_NE(testkit::read_file(log).find("zovctl daemon of alpha stopped"), std::string::npos);
        // Once the body has ended, the status query exits 10 again.
        EXPECT_EQ(run("-D", req("alpha", "status")).exit_code, 10);
    }
}

}  // namespace

