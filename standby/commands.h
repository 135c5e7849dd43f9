#pragma once
// The operations of the stand-in zovctl, one per agent command. Each one
// validates its input, reports progress, changes the state folder and
// writes one JSON result; failures are thrown as ToolError.
//
// Environment read here:
//   ZOVCTL_VERSION   product version the tool reports (default kVersion)
//   ZOVCTL_HOSTNAME  host name the tool reports (default: the system's)
//   ZOVCTL_FAIL      comma-separated agent command names (or "all") that
//                    fail on purpose with exit code 3

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standby/command_line.h"
#include "standby/json_value.h"
#include "standby/pacer.h"
#include "standby/state_store.h"
#include "standby/tagged_writer.h"

namespace standby {

struct ToolSettings {
    static constexpr const char* kVersion = "8.0.30.1942";

    std::string version = kVersion;
    std::string hostname;
    std::set<std::string> failing;
    std::set<std::string> failing_plain;   // fail without an error block

    static ToolSettings from_environment();
};

class Commands {
public:
    Commands(TaggedWriter& out, const StateStore& store, Pacer& pacer, ToolSettings settings);

    // Exit status of a daemon status query that finds the daemon stopped.
    static constexpr int kDaemonStopped = 10;

    // Runs the call; returns the exit code of a success (0, or
    // kDaemonStopped). Throws ToolError.
    int run(const Invocation& inv);

private:
    using Handler = void (Commands::*)(const Invocation&);
    static const std::map<std::string, Handler>& handlers();

    // Short calls: the gate, then the planned failure, before anything else.
    void begin(const Invocation& inv);
    bool failing(const Invocation& inv) const;
    [[noreturn]] void fail_on_purpose(const Invocation& inv) const;

    // Long calls: each step is reported, paused on and followed by "done";
    // the gate holds the call after the first step, a planned failure comes
    // after the second. finish runs under the state lock and gives the
    // result, to which "pid" and "done" are added. A failure still writes a
    // result with "pid" (for a support package) and "done" 0.
    void long_operation(const Invocation& inv, const std::string& qcf, const std::vector<std::string>& steps,
                        const std::function<JsonValue()>& finish, int done = 1);
    // A long call whose end changes the stored QCF: update gets the QCF as
    // stored and the result, which names the QCF first, and fills both; the
    // QCF is stored again after it.
    void long_qcf_update(const Invocation& inv, const std::string& qcf, const std::vector<std::string>& steps,
                         const std::function<void(JsonValue& stored, JsonValue& result)>& update);

    std::string require_qcf_name(const Invocation& inv) const;
    JsonValue require_qcf(const Invocation& inv) const;
    // The -j file as a JSON object; an empty object when no -j was given.
    JsonValue read_json_file(const Invocation& inv) const;

    void standby_version(const Invocation& inv);
    void show_qcfs(const Invocation& inv);
    void setup_new(const Invocation& inv);
    void qcf_edit_view(const Invocation& inv);
    void qcf_edit(const Invocation& inv);
    void setup_install(const Invocation& inv);
    void setup_uninstall(const Invocation& inv);
    void delete_qcf(const Invocation& inv);
    void csd_new(const Invocation& inv);
    void sync(const Invocation& inv);
    void send_logs(const Invocation& inv);
    void apply_logs(const Invocation& inv);
    void log_gap_report(const Invocation& inv);
    void refresh_control(const Invocation& inv);
    void refresh_datafile(const Invocation& inv);
    void database(const Invocation& inv);
    void switchover(const Invocation& inv);
    void activate(const Invocation& inv);
    void upgrade(const Invocation& inv);
    void support_package(const Invocation& inv);
    void daemon_action(const Invocation& inv);
    static std::chrono::milliseconds daemon_period();

    TaggedWriter& out_;
    const StateStore& store_;
    Pacer& pacer_;
    ToolSettings settings_;
    int exit_code_ = 0;
};

}  // namespace standby
