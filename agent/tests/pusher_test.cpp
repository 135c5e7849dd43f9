/*
 * Tests the agent's Pusher against an HTTPS console stub running in the same process. PusherTest
 * owns the settings and the repository, starts a Pusher, registers ConsoleStub endpoints as
 * ConsoleEntry values and runs shell tasks through it. Each StubSession un-gzips and parses the
 * task map from its request into a Push and stores it under StubState's mutex, then answers by
 * accepting, refusing or not answering at all. The tests poll the stub's pushes, the Pusher's
 * consoles or the repository rows with testkit::wait_until, limited by bound. When a test must see
 * a live record before the final one, it holds the task on a gate file.
 */
#include "agent/pusher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <SQLiteCpp/Exception.h>

#include <sys/stat.h>

#include "agent/agent_config.h"
#include "agent/messages.h"
#include "agent/repo.h"
#include "runtime/messages.h"
#include "runtime/tagged_output.h"
#include "agent/task.h"
#include "https/server.h"
#include "https/session.h"
#include "runtime/config.h"
#include "runtime/gzip.h"
#include "tests/testkit/server_settings.h"
#include "tests/testkit/testkit.h"

using agent::ConsoleEntry;
using agent::Pusher;
using agent::Task;
using Tree = boost::property_tree::ptree;

namespace {

// Upper limit for every poll in these tests and for a silent session's wait. A poll that runs out
// makes its ASSERT or EXPECT fail rather than hanging the suite.
constexpr auto bound = std::chrono::seconds(40);

// One push as the console stub received it.
struct Push {
    // Path, cookie, parameters and header are copied from the request unchanged, so each push can
    // be checked for routing and authentication on its own.
    std::string path;
    std::string cookie;
    std::string agent_id;
    std::string gztasks;      // form-decoded: the gzip member itself
    std::string x_zovagent;
    Tree tasks;               // the decoded map from task id to record
    bool accepted = false;    // answered "success":true
};

// With accept or reject the stub writes a 200 response whose JSON success flag differs. With
// silent it writes nothing and keeps the connection until the stub is destroyed or bound passes.
enum class Answer { accept, reject, silent };

// Shared by the ConsoleStub and all of its sessions through a raw pointer. The mutex guards
// answer, pushes and released; sessions is atomic so the destructor can poll it without the lock.
struct StubState {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    Answer answer = Answer::accept;
    std::vector<Push> pushes;
    // Counts StubSession objects alive: the constructor increments it and the destructor
    // decrements it. ~ConsoleStub waits until it is at most one before stopping the loop.
    std::atomic<int> sessions{0};
};

// The console's side of "/api/tasks": keeps every push and answers as told.
class StubSession : public https::Session {
public:
    StubSession(boost::asio::io_context& io, boost::asio::ssl::context& context, runtime::Config* config,
                StubState* state)
        : https::Session(io, context, config), state_(state)
    {
        ++state_->sessions;
    }
    ~StubSession() override { --state_->sessions; }

    // The Push is built before the lock is taken, so un-gzipping and JSON parsing run unlocked. If
    // read_json rejects the text it throws, and nothing is recorded.
    uint64_t handle_request(int) override
    {
        Push push;
        push.path = request.path;
        push.cookie = request.cookie("session_id");
        push.agent_id = request.param("agent_id");
        push.gztasks = request.param("gztasks");
        push.x_zovagent = request.header("X-zovagent");
        std::istringstream text(runtime::gunzip_string(push.gztasks));
        boost::property_tree::read_json(text, push.tasks);

        // The answer is read and the push stored under one lock, so accepted matches the answer in
        // force when this request arrived, even if set_answer runs at the same time.
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            answer = state_->answer;
            push.accepted = answer == Answer::accept;
            state_->pushes.push_back(push);
        }
        // A silent console holds this connection thread and never replies, so the Pusher gets no
        // answer and has to give up on its own, as the push-deadline test expects.
        if (answer == Answer::silent) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            // The predicate covers spurious wakeups and also a release that happened before this
            // wait began.
            state_->released_cv.wait_for(lock, bound, [this] { return state_->released; });
            return 1;   // nothing written: the connection just ends
        }
        // Refusal still uses status 200, so only the success flag in the body tells a rejected
        // push from an accepted one.
        const std::string body = answer == Answer::accept
            ? "{\"success\":true,\"response\":\"" + std::string(runtime::msg::operation_done) + "\"}"
            : "{\"success\":false,\"response\":\"" + std::string(runtime::msg::operation_not_done) + "\"}";
        // Content-Length is taken from the body's size, so the client reads exactly the JSON and
        // nothing after it.
        return write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: application/json\r\n\r\n" + body);
    }

private:
    StubState* state_;
};

// A console on 127.0.0.1 with the test certificates, answering pushes, on
// a port that the system chooses, or on the port of a ClosedPort (a console
// that comes back on its port).
class ConsoleStub {
public:
    // With listen_port 0 the system picks the port, which is read back into port after binding.
    // Passing a ClosedPort's port makes a console appear on that port. The server is built before
    // the loop thread, since io_.run() returns at once when it has no queued work.
    explicit ConsoleStub(Answer answer = Answer::accept, unsigned short listen_port = 0)
        : config_("none.conf")
    {
        state_.answer = answer;
        auto& s = config_.settings;
        testkit::put_server_settings(s, testkit::shared_certs());
        s.put("general.listener_port", std::to_string(listen_port));
        config_.registry.insert("Repo", &state_);
        server_ = std::make_unique<https::Server>(io_, &config_, https::Server::session_factory<StubSession>(&state_));
        port = server_->local_endpoint().port();
        loop_ = std::thread([this] { io_.run(); });
    }

    // Silent sessions are released first, because otherwise each would hold its thread for the
    // full bound. The loop is stopped and joined before server_ is reset, so the server still
    // exists while the loop thread might touch it.
    ~ConsoleStub()
    {
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.released = true;
        }
        state_.released_cv.notify_all();
        // Connection threads use this object until they end; the session
        // left is the one waiting for the next accept.
        testkit::wait_until([this] { return state_.sessions.load() <= 1; }, bound);
        io_.stop();
        loop_.join();
        server_.reset();
    }

    // Applies only to requests that reach the lock after this call; pushes already stored keep
    // their accepted flag.
    void set_answer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.answer = answer;
    }

    // Returns a copy, so callers can iterate it while sessions keep appending.
    std::vector<Push> pushes()
    {
        std::lock_guard<std::mutex> lock(state_.mutex);
        return state_.pushes;
    }

    // The first push that holds a record for id matching pred.
    bool find(const std::string& id, const std::function<bool(const Tree&)>& pred, Push* found = nullptr)
    {
        // Scans a fresh copy in arrival order, so the match is the earliest push whose record for
        // id satisfies pred. found receives that whole push.
        for (const Push& push : pushes()) {
            auto record = push.tasks.find(id);
            if (record != push.tasks.not_found() && pred(record->second)) {
                if (found)
                    *found = push;
                return true;
            }
        }
        return false;
    }

    // Polls find until it succeeds or bound passes. found is written only on a match, so after a
    // true result it holds the earliest matching push.
    bool wait_for(const std::string& id, const std::function<bool(const Tree&)>& pred,
                  Push* found = nullptr)
    {
        return testkit::wait_until([&] { return find(id, pred, found); }, bound);
    }

    // Set once in the constructor from the bound endpoint, so it holds the real port even when 0
    // was requested.
    unsigned short port = 0;

private:
    // Declared first so it is destroyed last, after the server and the io_context whose sessions
    // point into it.
    StubState state_;
    runtime::Config config_;
    boost::asio::io_context io_;
    std::unique_ptr<https::Server> server_;
    std::thread loop_;
};

// A record is final when finished is present and not the text null. A record without finished
// falls back to "null" and so counts as live.
bool is_final(const Tree& record)
{
    return record.get<std::string>("finished", "null") != "null";
}

// Child keys in the tree's order; used to check which task ids a push carried and in what order.
std::vector<std::string> keys_of(const Tree& tree)
{
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    return keys;
}

// Exact complement of is_final, so a record is always one or the other.
bool is_live(const Tree& record)
{
    return record.get<std::string>("finished", "null") == "null";
}

// A repository whose next close-task raises, as a locked database does.
class FlakyRepo : public agent::Repo {
public:
    using agent::Repo::Repo;
    // exchange(false) reads and clears the flag atomically, so only the first close-task after
    // arming throws and the next one goes through to the base Repo.
    boost::property_tree::ptree execute(const boost::property_tree::ptree& request) override
    {
        if (request.get<std::string>("action", "") == "close-task" && fail_close.exchange(false))
            throw SQLite::Exception("database is locked", 5);
        return agent::Repo::execute(request);
    }
    // Set by a test before the Pusher starts; it reads false again once the failure has been
    // raised, which the repository-error test checks.
    std::atomic<bool> fail_close{false};
};

// The agent's side: settings, a repository with its table, and the Pusher.
class PusherTest : public testing::Test {
protected:
    // The passphrase is set before apply_defaults and the CA after it. Standard error is captured
    // around apply_defaults and the capture discarded, keeping its output out of the test log. The
    // reset-repo request then prepares the table before any test step.
    PusherTest() : repo(dir / "zovagent.db")
    {
        config.settings.put("general.passphrase", "secret");
        testing::internal::CaptureStderr();
        config.apply_defaults();
        testing::internal::GetCapturedStderr();
        config.settings.put("general.ca", testkit::read_file(testkit::shared_certs().ca_pem));
        Tree reset;
        reset.put("action", "reset-repo");
        repo.execute(reset);
    }

    // A Pusher built without start(), as in the registering test, is not stopped, only destroyed
    // with the fixture.
    ~PusherTest() override
    {
        if (pusher && started) {
            pusher->stop();
            pusher.reset();
        }
    }

    // Builds a new Pusher on every call, so a test can stop and reset one and then call this again
    // over the same repository and settings.
    void start_pusher()
    {
        pusher = std::make_unique<Pusher>(io, 600, repo, config);
        pusher->start();
        started = true;
    }

    // Stores a detachable task, starts it and hands it to the Pusher.
    std::string run_task(const std::string& command, bool stored = true, std::vector<std::string> secrets = {})
    {
        auto task = std::make_unique<Task>(command, config.get("general.tags"), 65536);
        task->secrets = std::move(secrets);
        task->host = "127.0.0.1";
        task->username = "admin";
        task->qcf = "q1";
        // When stored, the add-task reply supplies the id and start time, so pushed records can be
        // compared with the row. Otherwise the fixed id 999 has no row, which the orphan test
        // relies on.
        if (stored) {
            Tree add;
            add.put("action", "add-task");
            add.put("par.cmd", task->cmd);
            add.put("par.host", task->host);
            add.put("par.username", task->username);
            add.put("par.qcf", task->qcf);
            const Tree reply = repo.execute(add);
            task->id = reply.get<std::string>("result.taskid");
            task->started = reply.get<std::string>("result.started");
        } else {
            task->id = "999";
        }
        // The id is copied before task is moved into the Pusher, and the task is started first, so
        // the Pusher receives a running task.
        const std::string id = task->id;
        task->start();
        pusher->add_task(std::move(task));
        return id;
    }

    // Reads the task's current row through get-task; tests compare this reply with pushed records.
    Tree stored(const std::string& id)
    {
        Tree get;
        get.put("action", "get-task");
        get.put("par.taskid", id);
        return repo.execute(get);
    }

    // True once the row's finished field is set, which shows the repository recorded the end
    // whether or not any push got through.
    bool wait_closed(const std::string& id)
    {
        return testkit::wait_until([&] { return is_final(stored(id)); }, bound);
    }

    // Defaults give a console with last update "null" and agent id 7. Tests show that entries with
    // the same host and port are one console whatever their tokens.
    static ConsoleEntry entry(unsigned short port, const std::string& token,
                              const std::string& last_update = "null",
                              const std::string& agent_id = "7")
    {
        ConsoleEntry e;
        e.host = "127.0.0.1";
        e.port = std::to_string(port);
        e.session_id = token;
        e.agent_id = agent_id;
        e.last_update = last_update;
        return e;
    }

    // Runs before, then checks every 0.05 s for the gate file, up to 600 times (about 30 s), and
    // then runs after. For example, "echo started;" and "exit 5" give a task that prints, waits
    // for the gate and exits with 5.
    std::string gate_command(const std::string& gate, const std::string& before,
                             const std::string& after)
    {
        return before + " i=0; while [ ! -f '" + gate +
               "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; " + after;
    }

    // Declared before repo, so the directory holding the database exists first and outlives the
    // repository.
    testkit::TempDir dir;
    agent::AgentConfig config;
    FlakyRepo repo;
    boost::asio::io_context io;
    std::unique_ptr<Pusher> pusher;
    bool started = false;
};

}  // namespace

TEST_F(PusherTest, LiveRecordsThenTheFinalRecordReachTheConsole)
{
    ConsoleStub console;
    start_pusher();
    // The same host and port registered twice stays one console, and pushes carry the later token,
    // as the cookie check shows.
    pusher->register_console(entry(console.port, "old-token", "null", "7 a&b"));
    pusher->register_console(entry(console.port, "new-token", "null", "7 a&b"));

    const std::string gate = dir / "gate";
    // The part before the gate runs a no-op command carrying a password option and prints a
    // progress block. The part after prints a JSON block and exits with 3.
    const std::string id = run_task(gate_command(
        gate,
        ": -p \"Sw0rdf1sh\"; echo ---GUI_TAG_START_PROGRESS---; echo 'step 1'; "
        "echo ---GUI_TAG_END_PROGRESS---;",
        "echo ---GUI_TAG_START_JSON---; echo '{\"state\":\"done\"}'; echo ---GUI_TAG_END_JSON---; exit 3"));

    Push live;
    ASSERT_TRUE(console.wait_for(id, [](const Tree& r) {
        return is_live(r) && r.get<std::string>("progress..", "") == "step 1\n";
    }, &live));
    const Tree& record = live.tasks.find(id)->second;
    EXPECT_EQ(record.get<std::string>("errorcode"), "null");
    // The pushed command has the password option's value masked, while the rest of the command is
    // kept.
    EXPECT_THAT(record.get<std::string>("cmd"), testing::HasSubstr(": -p \"********\";"));
    EXPECT_THAT(record.get<std::string>("cmd"), testing::Not(testing::HasSubstr("Sw0rdf1sh")));
    EXPECT_EQ(record.get<std::string>("username"), "admin");
    EXPECT_EQ(record.get<std::string>("qcf"), "q1");
    EXPECT_EQ(record.get<std::string>("started"), stored(id).get<std::string>("started"));
    EXPECT_FALSE(record.get_child_optional("OUTPUT"));
    EXPECT_EQ(live.path, "/api/tasks");
    EXPECT_EQ(live.cookie, "new-token");
    EXPECT_EQ(live.agent_id, "7 a&b");
    EXPECT_EQ(live.x_zovagent, "yes");
    EXPECT_EQ(live.gztasks.substr(0, 3), "\x1f\x8b\x08");

    // Creating the gate lets the task print its JSON block and exit with 3.
    testkit::write_file(gate, "");
    Push last;
    ASSERT_TRUE(console.wait_for(id, is_final, &last));
    const Tree& final_record = last.tasks.find(id)->second;
    const Tree row = stored(id);
    EXPECT_EQ(final_record.get<std::string>("errorcode"), "3");
    EXPECT_EQ(row.get<std::string>("errorcode"), "3");
    EXPECT_EQ(final_record.get<std::string>("finished"), row.get<std::string>("finished"));
    EXPECT_EQ(final_record.get<std::string>("JSON.state"), "done");
    EXPECT_EQ(final_record.get<std::string>("progress..", ""), "step 1\n");
    // The task leaves the Pusher once its end has been handled, while the console stays
    // registered.
    EXPECT_TRUE(testkit::wait_until([this] { return pusher->task_count() == 0; }, bound));
    EXPECT_EQ(pusher->consoles().size(), 1u);
}

TEST_F(PusherTest, FinalRecordArrivesAfterTheConsoleComesBack)
{
    // A budget so large that failures in this test cannot drop the console, so retry_budget can be
    // seen falling and then refilled.
    config.settings.put("general.retrycount", "100000");
    start_pusher();
    // A console is out of order in two ways: nothing listens on its port, or
    // it refuses every push. Either way it comes back on the port it had,
    // so its entry is the same.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "console refuses pushes" : "nothing listens");
        // A port with nothing listening. In the second round a rejecting stub is opened on it at
        // once, and in the first a stub appears on it only later.
        const testkit::ClosedPort port;
        std::unique_ptr<ConsoleStub> console;
        if (listening)
            console = std::make_unique<ConsoleStub>(Answer::reject, port.port());
        pusher->register_console(entry(port.port(), "token"));

        const std::string id = run_task("echo working; exit 2");
        // Closed in the repository although no push gets through.
        ASSERT_TRUE(wait_closed(id));
        // A budget below its starting value shows that at least one push failed.
        ASSERT_TRUE(testkit::wait_until([this] {
            auto c = pusher->consoles();
            return c.size() == 1 && c[0].retry_budget < 100000;
        }, bound));

        if (listening)
            console->set_answer(Answer::accept);
        else
            console = std::make_unique<ConsoleStub>(Answer::accept, port.port());
        // The final record, kept through every failed push, is in a push
        // that the console accepts.
        ASSERT_TRUE(testkit::wait_until([&] {
            for (const Push& push : console->pushes()) {
                auto record = push.tasks.find(id);
                if (push.accepted && record != push.tasks.not_found() && is_final(record->second))
                    return record->second.get<std::string>("errorcode") == "2";
            }
            return false;
        }, bound));
        // An accepted push refills the budget.
        EXPECT_TRUE(testkit::wait_until([this] {
            auto c = pusher->consoles();
            return c.size() == 1 && c[0].retry_budget == 100000;
        }, bound));
        // Removal by host and port empties the list, so the size checks in the next round see only
        // the new entry.
        pusher->remove_console(entry(port.port(), "token"));
    }
}

TEST_F(PusherTest, ConsoleRegisteringAfterTheEndGetsTheFinalRecord)
{
    start_pusher();
    const std::string id = run_task("echo quick");
    // No console at all: the task is closed all the same.
    ASSERT_TRUE(wait_closed(id));
    ASSERT_TRUE(testkit::wait_until([this] { return pusher->task_count() == 0; }, bound));

    // Whatever the console says it holds (a forwarded command, nothing, an
    // older task), its first contact brings the end it missed.
    for (const std::string last_update : {"null", "", "2000-01-01 00:00:00"}) {
        SCOPED_TRACE("last update '" + last_update + "'");
        ConsoleStub console;
        pusher->register_console(entry(console.port, "token", last_update));
        Push first;
        ASSERT_TRUE(console.wait_for(id, is_final, &first));
        EXPECT_EQ(first.tasks.find(id)->second.get<std::string>("errorcode"), "0");
        pusher->remove_console(entry(console.port, "token"));
    }
}

// A final record counts as delivered only once a console accepted it, and
// that survives the agent's process: after a restart a console that says it
// holds newer tasks still gets the end it never accepted, and not the one
// it did; a console the agent never reached gets both.
TEST_F(PusherTest, UndeliveredFinalRecordsOutliveTheProcessWhateverTheirStart)
{
    ConsoleStub a(Answer::accept);
    start_pusher();
    pusher->register_console(entry(a.port, "ta"));
    const std::string delivered = run_task("echo one; exit 0");
    ASSERT_TRUE(testkit::wait_until([&] {
        for (const Push& push : a.pushes()) {
            auto record = push.tasks.find(delivered);
            if (push.accepted && record != push.tasks.not_found() && is_final(record->second))
                return true;
        }
        return false;
    }, bound));

    // From here a refuses pushes, so refused's final record reaches a but is not accepted.
    a.set_answer(Answer::reject);
    const std::string refused = run_task("echo two; exit 4");
    ASSERT_TRUE(wait_closed(refused));
    ASSERT_TRUE(a.wait_for(refused, is_final));
    // The process ends with the end of "refused" accepted nowhere.
    pusher->stop();
    pusher.reset();
    // Count of a's pushes so far, so the first push after the restart is at index before.
    const std::size_t before = a.pushes().size();

    a.set_answer(Answer::accept);
    ConsoleStub b(Answer::accept);
    start_pusher();
    const std::string newer = "2999-01-01 00:00:00";   // later than every start
    pusher->register_console(entry(a.port, "ta", newer));
    pusher->register_console(entry(b.port, "tb", newer));
    ASSERT_TRUE(testkit::wait_until([&] { return a.pushes().size() > before && !b.pushes().empty(); }, bound));
    // Checked at index before: a's first push after the restart is accepted, carries refused's end
    // and omits delivered, which a had already accepted.
    const Push again = a.pushes()[before];
    EXPECT_TRUE(again.accepted);
    ASSERT_NE(again.tasks.find(refused), again.tasks.not_found());
    EXPECT_EQ(again.tasks.find(refused)->second.get<std::string>("errorcode"), "4");
    EXPECT_EQ(again.tasks.find(delivered), again.tasks.not_found());
    const Push first_to_b = b.pushes().front();
    // b accepted nothing, so its first push carries both final records, delivered before refused,
    // despite its newer last update.
    EXPECT_EQ(keys_of(first_to_b.tasks), (std::vector<std::string>{delivered, refused}));
    // Once accepted, the repository owes that console nothing more.
    Tree check;
    check.put("action", "get-undelivered");
    // Asks for a by host, slash, port; an empty result means nothing remains owed to a.
    check.put("par.console", "127.0.0.1/" + std::to_string(a.port));
    EXPECT_TRUE(testkit::wait_until([&] { return repo.execute(check).get_child("result").empty(); }, bound));
}

TEST_F(PusherTest, EveryRegisteredConsoleGetsTheFinalRecord)
{
    ConsoleStub a;
    ConsoleStub b;
    start_pusher();
    pusher->register_console(entry(a.port, "ta"));
    pusher->register_console(entry(b.port, "tb"));
    const std::string gate = dir / "gate";
    const std::string id = run_task(gate_command(gate, "echo started;", "exit 5"));
    // A push from either console shows the task is running before the gate opens.
    ASSERT_TRUE(testkit::wait_until([&] { return !a.pushes().empty() || !b.pushes().empty(); }, bound));

    testkit::write_file(gate, "");
    EXPECT_TRUE(a.wait_for(id, is_final));
    EXPECT_TRUE(b.wait_for(id, is_final));
    // Every push to a console carries that console's own token, and none is sent to the other.
    for (const Push& push : a.pushes())
        EXPECT_EQ(push.cookie, "ta");
    for (const Push& push : b.pushes())
        EXPECT_EQ(push.cookie, "tb");
}

TEST_F(PusherTest, RepositoryErrorDelaysTheCloseButLosesNothing)
{
    ConsoleStub console;
    // Armed before the Pusher starts, so the task's first close-task throws.
    repo.fail_close = true;
    start_pusher();
    pusher->register_console(entry(console.port, "token"));
    const std::string id = run_task("echo done; exit 6");
    Push last;
    ASSERT_TRUE(console.wait_for(id, is_final, &last));
    EXPECT_FALSE(repo.fail_close.load());   // the first close did fail
    EXPECT_EQ(last.tasks.find(id)->second.get<std::string>("errorcode"), "6");
    // The tool's last line, read before the failed close, is not lost either.
    EXPECT_EQ(last.tasks.find(id)->second.get<std::string>("errors..", ""), "done\n");
    // The row is closed in the end despite the failed first attempt.
    EXPECT_TRUE(is_final(stored(id)));
}

TEST_F(PusherTest, ToolDyingWithoutAnErrorBlockLeavesItsLastLineAsTheError)
{
    const std::string log_dir = dir / "log";
    ASSERT_EQ(::mkdir(log_dir.c_str(), 0700), 0);
    ASSERT_EQ(config.logger.init("zovagent.log", log_dir, 1 << 20, 2, 1), 0);
    ConsoleStub console;
    start_pusher();
    pusher->register_console(entry(console.port, "token"));

    const std::string step = "echo ---GUI_TAG_START_PROGRESS---; echo 'Copying files'; echo ---GUI_TAG_END_PROGRESS---; ";
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> errors;   // the record's, in order
    };
    const Case cases[] = {
        // Died in the middle of a step: what it wrote last (standard error
        // here) is the error, with the request's secret and a password
        // option masked.
        {"plain death", step + "echo 'Starting refresh'; echo 'crashed with Sw0rdf1sh -p \"hunter2\"' >&2; exit 3",
         {"crashed with ******** -p \"********\"\n"}},
        // The tool's own error block stands alone; a line after it is no error.
        {"error block", "echo ---GUI_TAG_START_ERROR---; echo 'no space left'; echo ---GUI_TAG_END_ERROR---; "
                        "echo 'cleaning up'; exit 2",
         {"no space left\n"}},
        {"success", step + "echo 'all well'; exit 0", {}},
        {"silent failure", step + "exit 5", {}},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases)
        ids.push_back(run_task(c.command, true, {"Sw0rdf1sh", ""}));
    // The tasks run side by side; results are checked in case order, each by its own id.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        Push last;
        ASSERT_TRUE(console.wait_for(ids[i], is_final, &last)) << c.name;
        // Collects the errors array's texts in order. With no errors child it yields an empty
        // vector, which the success and silent-failure cases expect.
        const auto texts = [](const Tree& record) {
            std::vector<std::string> errors;
            if (const auto list = record.get_child_optional("errors"))
                for (const auto& e : *list)
                    errors.push_back(e.second.data());
            return errors;
        };
        const std::vector<std::string> pushed = texts(last.tasks.find(ids[i])->second);
        const std::vector<std::string> kept = texts(stored(ids[i]));
        EXPECT_EQ(pushed, c.errors) << c.name;
        EXPECT_EQ(kept, c.errors) << c.name << ": the repository's row";
    }
    // The Pusher and the logger are stopped before the log file is read.
    pusher->stop();
    pusher.reset();
    config.logger.stop();
    const std::string log = testkit::read_file(log_dir + "/zovagent.log");
    // The plain-death task's failure line names its id, exit code 3 and the masked last line.
    EXPECT_THAT(log, testing::HasSubstr(std::string(agent::msg::task_failed) + ids[0] + agent::msg::task_exit_code +
                                        "3" + agent::msg::task_last_line + "crashed with ******** -p"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("Sw0rdf1sh")));
    // The error-block and silent-failure tasks, ids[1] and ids[3], leave no such failure line with
    // their ids.
    EXPECT_THAT(log, testing::Not(testing::HasSubstr(agent::msg::task_failed + ids[1] + agent::msg::task_exit_code)));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr(agent::msg::task_failed + ids[3] + agent::msg::task_exit_code)));
}

TEST_F(PusherTest, TaskWithoutRepositoryRowStillReportsItsEnd)
{
    ConsoleStub console;
    start_pusher();
    pusher->register_console(entry(console.port, "token"));
    // With stored false the task gets id 999 and no repository row.
    const std::string id = run_task("echo orphan; exit 8", false);
    Push last;
    ASSERT_TRUE(console.wait_for(id, is_final, &last));
    EXPECT_EQ(last.tasks.find(id)->second.get<std::string>("errorcode"), "8");
    EXPECT_EQ(last.tasks.find(id)->second.get<std::string>("id"), id);
}

TEST_F(PusherTest, LaunchUpdatesSendsUnchangedOutputAgain)
{
    ConsoleStub console;
    start_pusher();
    pusher->register_console(entry(console.port, "token"));
    const std::string gate = dir / "gate";
    const std::string id = run_task(gate_command(gate, "echo line;", "exit 0"));
    ASSERT_TRUE(console.wait_for(id, is_live));
    auto live_count = [&] {
        int n = 0;
        for (const Push& push : console.pushes()) {
            auto r = push.tasks.find(id);
            // Counts pushes holding a live record for id.
            n += r != push.tasks.not_found() && is_live(r->second);
        }
        return n;
    };
    const int before = live_count();
    // Asks for another live record even though the task's output has not changed since the last
    // push.
    pusher->launch_updates();
    EXPECT_TRUE(testkit::wait_until([&] { return live_count() > before; }, bound));
    testkit::write_file(gate, "");
    EXPECT_TRUE(console.wait_for(id, is_final));
}

TEST_F(PusherTest, BudgetCountsFailedPushesNotAcceptedOnes)
{
    {
        // Nothing listens: two failed pushes drop the console.
        config.settings.put("general.retrycount", "2");
        start_pusher();
        const testkit::ClosedPort nobody;
        pusher->register_console(entry(nobody.port(), "token"));
        // Gives the Pusher something to push; each attempt fails on the closed port.
        run_task("echo something to report");
        EXPECT_TRUE(testkit::wait_until([this] { return pusher->consoles().empty(); }, bound));
    }
    {
        // A budget of one outlives many accepted pushes.
        config.settings.put("general.retrycount", "1");
        ConsoleStub console;
        // Registered on the same Pusher after retrycount was set to 1, and the final check expects
        // a budget of 1.
        pusher->register_console(entry(console.port, "token"));
        // Twelve ticks 0.4 s apart, close to five seconds of live output.
        run_task("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo tick $i; sleep 0.4; done");
        // Live records every turn, then the final one.
        ASSERT_TRUE(testkit::wait_until([this] { return pusher->task_count() == 0; }, bound));
        // At least four accepted pushes leave the budget of 1 untouched, so accepted pushes do not
        // spend it.
        EXPECT_GE(console.pushes().size(), 4u);
        const auto consoles = pusher->consoles();
        ASSERT_EQ(consoles.size(), 1u);
        EXPECT_EQ(consoles[0].retry_budget, 1);
    }
}

TEST_F(PusherTest, PushDeadlineEndsASilentConsolesPushAndTheStop)
{
    ConsoleStub console(Answer::silent);
    // Each push is limited to 1000 ms, so a stub that never answers costs a failed push rather
    // than blocking the Pusher's thread.
    config.settings.put("general.push_deadline_ms", "1000");
    start_pusher();
    pusher->register_console(entry(console.port, "token"));
    run_task("echo something to report");
    ASSERT_TRUE(testkit::wait_until([&] { return !console.pushes().empty(); }, bound));
    // The silent push ended as a failure and the thread went on.
    ASSERT_TRUE(testkit::wait_until([this] {
        auto c = pusher->consoles();
        // 1000 is the budget a new entry gets on registration, as the registering test shows, so a
        // lower value means the silent push counted as a failure.
        return c.size() == 1 && c[0].retry_budget < 1000;
    }, bound));
    pusher->stop();
    // stop returned, with finished at 1, while the stub still held its connection open.
    EXPECT_EQ(pusher->finished.load(), 1);
}

TEST_F(PusherTest, RegisteringAgainUpdatesTheOneEntry)
{
    pusher = std::make_unique<Pusher>(io, 600, repo, config);   // thread not started
    ConsoleEntry first = entry(4433, "t1", "null", "1");
    first.retry_budget = 3;
    pusher->register_console(first);
    auto consoles = pusher->consoles();
    ASSERT_EQ(consoles.size(), 1u);
    // Registration ignores the entry's retry_budget of 3 and gives 1000, with initialised at 0.
    EXPECT_EQ(consoles[0].retry_budget, 1000);
    EXPECT_EQ(consoles[0].initialised, 0);

    struct Step {
        ConsoleEntry entry;
        std::size_t count;
        std::string token, agent_id, last_update;
    };
    const Step steps[] = {
        // A forwarded command: newest token and id, the last update stays.
        {entry(4433, "t2", "null", "2"), 1, "t2", "2", "null"},
        // launch-updates: the console's newest stamp replaces it.
        {entry(4433, "t3", "2024-05-01 10:00:00", "2"), 1, "t3", "2", "2024-05-01 10:00:00"},
        {entry(4433, "t4", "null", "2"), 1, "t4", "2", "2024-05-01 10:00:00"},
    };
    for (const auto& step : steps) {
        pusher->register_console(step.entry);
        consoles = pusher->consoles();
        ASSERT_EQ(consoles.size(), step.count);
        EXPECT_EQ(consoles[0].session_id, step.token);
        EXPECT_EQ(consoles[0].agent_id, step.agent_id);
        EXPECT_EQ(consoles[0].last_update, step.last_update);
    }
    // Another port is another console.
    pusher->register_console(entry(4434, "t5"));
    ASSERT_EQ(pusher->consoles().size(), 2u);
    // Removal matches host and port and ignores the token, so "any" still removes the 4433
    // console.
    pusher->remove_console(entry(4433, "any"));
    consoles = pusher->consoles();
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(consoles[0].port, "4434");
}
