/*
 * Carries out each zovctl command against QCF records held in a StateStore, writing progress lines
 * and one JSON result through a TaggedWriter. run finds the handler for the command name in a
 * fixed table and returns the exit code a handler may set. Short commands check their input, call
 * begin (which waits at the Pacer's gate and then raises any failure requested through ZOVCTL_FAIL
 * or ZOVCTL_FAIL_PLAIN) and answer at once. Long ones build a list of steps and go through
 * long_operation, which paces each step and changes the stored QCF under the store's lock. Changes
 * load the QCF again after taking the lock; the copy read earlier serves only for checks and
 * texts.
 */
#include "standby/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "standby/daemon.h"
#include "standby/tool_error.h"

namespace standby {

namespace {

// The databases of the simulated host.
struct Database {
    // One simulated database; datafiles sets the upper bound of the file_id that refresh_datafile
    // accepts.
    const char* name;
    const char* home;
    const char* version;
    int datafiles;
};

// The only databases that setup-new accepts and that db_list reports.
const Database kDatabases[] = {
    {"PROD", "/opt/db/product/19.0/dbhome_1", "19.18.0", 12},
    {"SALES", "/opt/db/product/19.0/dbhome_1", "19.18.0", 8},
};

// Sequences of a freshly configured QCF: the standby lags a little.
constexpr long long kFirstSourceSequence = 120;
// A new QCF starts at source 120, received 118, applied 117, so the log gap report shows a
// transfer gap of 2 and an archive gap of 3 until logs are sent and applied.
constexpr long long kFirstReceivedSequence = 118;
constexpr long long kFirstAppliedSequence = 117;
// At most this many logs are reported one step each.
constexpr long long kStepsPerLogRun = 3;

// Validation texts, set per field in the validation object of a result.
const char* const kNotAlphanumeric = "Value must be alpha-numeric only (i.e. only contain letters and numbers)";
const char* const kRequired = "Value is required";

// Linear search by exact, case-sensitive name; nullptr when the name is not one of kDatabases.
const Database* find_database(const std::string& name)
{
    for (const auto& db : kDatabases)
        if (name == db.name)
            return &db;
    return nullptr;
}

// Every entry reports role primary and status open, whatever the stored QCFs hold.
JsonValue db_list()
{
    JsonValue list = JsonValue::array();
    for (const auto& db : kDatabases) {
        JsonValue e = JsonValue::object();
        e.set("db_name", db.name)
            .set("db_home", db.home)
            .set("db_version", db.version)
            .set("db_role", "primary")
            .set("db_status", "open")
            .set("datafiles", db.datafiles);
        list.push(e);
    }
    return list;
}

// The local time now in the strftime format (at most 31 characters).
std::string local_time_text(const char* format)
{
    // localtime_r fills the local tm, so no shared static buffer is involved.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The two formats used produce 19 and 15 characters for a four-digit year, well inside the 32
    // bytes.
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string now_text()
{
    return local_time_text("%Y-%m-%d %H:%M:%S");
}

std::string stamp_text()
{
    return local_time_text("%Y%m%d-%H%M%S");
}

// isalnum gets an unsigned char so that bytes above 127 are valid arguments. An empty text passes
// here, which is why check_alnum tests emptiness first.
bool alphanumeric(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Accepts only plain digits, at most 12 of them, so stoll cannot overflow, and signs, blanks and
// empty texts are refused; "007" gives 7.
bool whole_number(const std::string& s, long long& value)
{
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), ::isdigit))
        return false;
    value = std::stoll(s);
    return true;
}

// One byte is held back so the buffer stays terminated even when the name is cut; a failure or an
// empty name falls back to "localhost".
std::string system_hostname()
{
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "localhost";
    return buf;
}

// A required alphanumeric field: the message, or "" when the value is fine.
std::string check_alnum(const std::string& value)
{
    // Emptiness is reported as "required" before the character check.
    if (value.empty())
        return kRequired;
    return alphanumeric(value) ? "" : kNotAlphanumeric;
}

// The settings of a QCF that qcf-edit may change, with their checks.
const char* const kEditable[] = {"standby_instance", "standby_unique_name", "archive_dest", "transfer_compression",
                                 "retention_days"};

// Keys that have no rule pass with an empty message. Example for retention_days: "30" passes; "0",
// "400" and "1e2" fail with the same range message.
std::string check_setting(const std::string& key, const std::string& value)
{
    if (key == "standby_instance" || key == "standby_unique_name")
        return check_alnum(value);
    if (key == "archive_dest")
        return !value.empty() && value[0] == '/' ? "" : "Value must be an absolute folder path";
    if (key == "transfer_compression")
        return value == "Y" || value == "N" ? "" : "Value must be Y or N";
    if (key == "retention_days") {
        long long n = 0;
        return whole_number(value, n) && n >= 1 && n <= 365 ? "" : "Value must be a number from 1 to 365";
    }
    return "";
}

// A key missing from the QCF is shown with an empty text, so the result always holds all five
// editable keys.
JsonValue settings_of(const JsonValue& qcf)
{
    JsonValue s = JsonValue::object();
    for (const char* key : kEditable) {
        const JsonValue* v = qcf.find(key);
        s.set(key, v ? *v : JsonValue(""));
    }
    return s;
}

// The summary fields of one QCF, as listed by show-qcfs and placed at the head of the edit view
// and edit result.
JsonValue list_entry(const JsonValue& qcf)
{
    JsonValue e = JsonValue::object();
    for (const char* key : {"qcf", "source", "destination", "version", "db_name"})
        e.set(key, qcf.text(key));
    return e;
}

// The steps that report a run of logs: one step each for the first few,
// one step for the rest.
void add_log_steps(std::vector<std::string>& steps, const std::string& verb, long long first, long long last,
                   const std::string& where)
{
    // Example with first 119 and last 122: steps for 119 and 120, then at n 2 "sequences 121 to
    // 122" and return, three steps in all. With last 121 the third step is "sequence 121". When
    // first is above last no step is added.
    long long n = 0;
    for (long long s = first; s <= last; ++s, ++n) {
        if (n == kStepsPerLogRun - 1 && last > s) {
            steps.push_back(verb + " thread 1 sequences " + std::to_string(s) + " to " + std::to_string(last) +
                            where);
            return;
        }
        steps.push_back(verb + " thread 1 sequence " + std::to_string(s) + where);
    }
}

// The state reported by the database commands and, with synced added, by activate; host is the
// QCF's destination.
JsonValue database_state(const JsonValue& qcf)
{
    JsonValue r = JsonValue::object();
    r.set("qcf", qcf.text("qcf"))
        .set("db_name", qcf.text("db_name"))
        .set("db_unique_name", qcf.text("standby_unique_name"))
        .set("host", qcf.text("destination"))
        .set("db_role", qcf.text("db_role"))
        .set("db_status", qcf.text("db_status"));
    return r;
}

// Starting brings an activated (primary) database back open and a standby mounted.
std::string running_status(const JsonValue& qcf)
{
    return qcf.text("db_role") == "primary" ? "open" : "mounted";
}

}  // namespace

namespace {

// The comma-separated names of text (none for a null text).
std::set<std::string> names_in(const char* text)
{
    // Empty items such as the middle one in "a,,b" are skipped, and repeated names collapse into
    // one.
    std::set<std::string> names;
    if (!text)
        return names;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ','))
        if (!name.empty())
            names.insert(name);
    return names;
}

// Whether names holds the command, "all", or "status" for the database
// status query.
bool names_command(const std::set<std::string>& names, const std::string& command)
{
    // "all" matches every command; "status" is only a short form for status-database.
    return names.count("all") || names.count(command) || (command == "status-database" && names.count("status"));
}

}  // namespace

// Empty variables count as unset, so the version keeps its default and the host name falls back to
// the system's.
ToolSettings ToolSettings::from_environment()
{
    ToolSettings s;
    if (const char* v = std::getenv("ZOVCTL_VERSION"); v && *v)
        s.version = v;
    const char* host = std::getenv("ZOVCTL_HOSTNAME");
    s.hostname = host && *host ? host : system_hostname();
    s.failing = names_in(std::getenv("ZOVCTL_FAIL"));
    s.failing_plain = names_in(std::getenv("ZOVCTL_FAIL_PLAIN"));
    return s;
}

// Only references to writer, store and pacer are kept, so those must outlive this object; the
// settings are moved in.
Commands::Commands(TaggedWriter& out, const StateStore& store, Pacer& pacer, ToolSettings settings)
    : out_(out), store_(store), pacer_(pacer), settings_(std::move(settings))
{
}

// Built once on first use. Several names share a handler (database, activate), which then tells
// them apart by inv.command.
const std::map<std::string, Commands::Handler>& Commands::handlers()
{
    static const std::map<std::string, Handler> table = {
        {"standby-version", &Commands::standby_version},
        {"show-qcfs", &Commands::show_qcfs},
        {"setup-new", &Commands::setup_new},
        {"qcf-edit-view", &Commands::qcf_edit_view},
        {"qcf-edit", &Commands::qcf_edit},
        {"setup-install", &Commands::setup_install},
        {"setup-uninstall", &Commands::setup_uninstall},
        {"delete-qcf", &Commands::delete_qcf},
        {"csd-new", &Commands::csd_new},
        {"sync", &Commands::sync},
        {"send-logs", &Commands::send_logs},
        {"apply-logs", &Commands::apply_logs},
        {"log-gap-report", &Commands::log_gap_report},
        {"refresh-control", &Commands::refresh_control},
        {"refresh-datafile", &Commands::refresh_datafile},
        {"start-database", &Commands::database},
        {"stop-database", &Commands::database},
        {"restart-database", &Commands::database},
        {"status-database", &Commands::database},
        {"switchover", &Commands::switchover},
        {"activate-sync", &Commands::activate},
        {"activate-nosync", &Commands::activate},
        {"upgrade", &Commands::upgrade},
        {"create-support-package", &Commands::support_package},
        {"daemon-action", &Commands::daemon_action},
    };
    return table;
}

int Commands::run(const Invocation& inv)
{
    // A name parse can produce but that has no entry here still ends as a usage error.
    auto it = handlers().find(inv.command);
    if (it == handlers().end())
        throw ToolError(ToolError::kUsage, "Unknown command " + inv.command);
    (this->*(it->second))(inv);
    // The handler's own result is not used; only exit_code_ is returned, which daemon_action is
    // the one handler here to change.
    return exit_code_;
}

bool Commands::failing(const Invocation& inv) const
{
    // A command named in either list fails; fail_on_purpose then checks the plain list first, so a
    // command in both lists fails in the plain form.
    return names_command(settings_.failing, inv.command) || names_command(settings_.failing_plain, inv.command);
}

void Commands::fail_on_purpose(const Invocation& inv) const
{
    if (names_command(settings_.failing_plain, inv.command)) {
        // As a tool that dies before it reports: a plain line on standard
        // output, then the reason as a plain line on standard error.
        out_.text("Starting " + inv.command);
        throw ToolError(ToolError::kInjected, "zovctl: simulated crash of " + inv.command + " (ZOVCTL_FAIL_PLAIN)",
                        true);
    }
    // kInjected keeps deliberate failures apart from usage errors and real failures.
    throw ToolError(ToolError::kInjected, "Simulated failure of " + inv.command + " (ZOVCTL_FAIL)");
}

void Commands::begin(const Invocation& inv)
{
    // The gate is passed before the failure check, so even a command set to fail waits at the gate
    // first.
    pacer_.hold_at_gate();
    if (failing(inv))
        fail_on_purpose(inv);
}

// Reports a long command as steps and one JSON result at the end. Each step is a progress line, a
// pause and a "done" line; done in the result tells whether the whole operation finished.
void Commands::long_operation(const Invocation& inv, const std::string& qcf, const std::vector<std::string>& steps,
                              const std::function<JsonValue()>& finish, int done)
{
    try {
        for (size_t i = 0; i < steps.size(); ++i) {
            out_.progress(steps[i]);
            // The gate is held only once the first step's line is out, so whoever holds the gate
            // sees the operation begun but not finished.
            if (i == 0)
                pacer_.hold_at_gate();
            pacer_.pause();
            // A tool that dies without reporting dies in the middle of a
            // step: no "done" follows that step.
            if (i == 1 && names_command(settings_.failing_plain, inv.command))
                fail_on_purpose(inv);
            out_.progress("done");
            // A plain failure stops inside the second step, before its "done"; a tagged one comes
            // after it, so the two kinds leave different output.
            if (i == 1 && failing(inv))
                fail_on_purpose(inv);
        }
        // With fewer than two steps the requested failure comes after all of them, before finish
        // changes anything.
        if (steps.size() < 2 && failing(inv))
            fail_on_purpose(inv);
        JsonValue result;
        {
            // finish runs while the store's lock is held; the lock is released before the result
            // is written.
            auto lock = store_.lock();
            result = finish();
        }
        // Every final result carries this process id and the done flag, overriding keys of the
        // same names that finish set.
        result.set("pid", static_cast<long long>(::getpid())).set("done", done);
        out_.json(result);
    } catch (const ToolError&) {
        // Any ToolError from the steps or from finish is first answered with a partial result for
        // the QCF with done 0, then passed on to the caller.
        JsonValue partial = JsonValue::object();
        partial.set("qcf", qcf).set("pid", static_cast<long long>(::getpid())).set("done", 0);
        out_.json(partial);
        throw;
    }
}

void Commands::long_qcf_update(const Invocation& inv, const std::string& qcf, const std::vector<std::string>& steps,
                               const std::function<void(JsonValue& stored, JsonValue& result)>& update)
{
    // Under the lock the QCF is loaded fresh, update changes it and fills the result, which starts
    // with the QCF name, and the changed QCF is saved.
    long_operation(inv, qcf, steps, [&] {
        JsonValue stored = store_.load_qcf(qcf);
        JsonValue result = JsonValue::object();
        result.set("qcf", qcf);
        update(stored, result);
        store_.save_qcf(stored);
        return result;
    });
}

std::string Commands::require_qcf_name(const Invocation& inv) const
{
    // An empty name from both -d and -a qcf= is a usage error, not a failure.
    std::string name = inv.qcf_name();
    if (name.empty())
        throw ToolError(ToolError::kUsage, "No QCF given: name it with -d");
    return name;
}

JsonValue Commands::require_qcf(const Invocation& inv) const
{
    return store_.load_qcf(require_qcf_name(inv));
}

// Without -j an empty object is returned, which callers take as "no answers". A file that cannot
// be opened, is not JSON, or holds something other than a JSON object fails with kFailed; a parse
// error carries the parser's message.
JsonValue Commands::read_json_file(const Invocation& inv) const
{
    if (inv.json_file.empty())
        return JsonValue::object();
    std::ifstream in(inv.json_file, std::ios::binary);
    if (!in)
        throw ToolError(ToolError::kFailed, "Cannot read the JSON file " + inv.json_file);
    std::ostringstream text;
    text << in.rdbuf();
    JsonValue v;
    try {
        v = JsonValue::parse(text.str());
    } catch (const std::exception& e) {
        throw ToolError(ToolError::kFailed, "The JSON file " + inv.json_file + " is not valid JSON: " + e.what());
    }
    if (!v.is_object())
        throw ToolError(ToolError::kFailed, "The JSON file " + inv.json_file + " must hold a JSON object");
    return v;
}

void Commands::standby_version(const Invocation& inv)
{
    begin(inv);
    // Without GUI mode a single text line is the whole answer.
    if (!out_.gui()) {
        out_.text("zovctl " + settings_.version + " (test and demo stand-in)");
        return;
    }
    // Major and minor part of the full version, e.g. "8.0" of "8.0.30.1942".
    size_t cut = settings_.version.find('.');
    // The cut is at the second dot: for "8.0.30.1942" the dots are at 1 and 3, giving "8.0". With
    // one dot or none, cut is npos and substr keeps the whole version.
    if (cut != std::string::npos)
        cut = settings_.version.find('.', cut + 1);
    JsonValue r = JsonValue::object();
    r.set("varnock_fullversion", settings_.version)
        .set("varnock_version", settings_.version.substr(0, cut))
        .set("hostname", settings_.hostname)
        .set("os", "linux");
    out_.json(r);
}

void Commands::show_qcfs(const Invocation& inv)
{
    begin(inv);
    JsonValue list = JsonValue::array();
    for (const auto& qcf : store_.list_qcfs())
        list.push(list_entry(qcf));
    JsonValue r = JsonValue::object();
    r.set("qcf_list", list);
    out_.json(r);
}

void Commands::setup_new(const Invocation& inv)
{
    // The answers are read before begin, so an unreadable file fails without waiting at the gate.
    JsonValue answers = read_json_file(inv);
    begin(inv);

    JsonValue form = JsonValue::object();
    // source_host defaults to this host's name when the answers leave it out.
    form.set("db_name", answers.text("db_name"))
        .set("source_host", answers.text("source_host", settings_.hostname))
        .set("standby_host", answers.text("standby_host"))
        .set("standby_instance", answers.text("standby_instance"))
        .set("standby_unique_name", answers.text("standby_unique_name"))
        .set("env_file", answers.text("env_file"))
        .set("archive_dest", answers.text("archive_dest"));

    JsonValue result = JsonValue::object();
    result.set("varnock_fullversion", settings_.version).set("db_list", db_list());
    // An object without keys, also the one read_json_file gives without -j, returns the empty form
    // with created N and no lock taken.
    if (answers.keys().empty()) {  // no answers yet: the empty form
        result.set("form", form).set("validation", JsonValue::object()).set("created", "N");
        out_.json(result);
        return;
    }

    // The lock is held from here to the end, so the check that the name is free and the save
    // happen together.
    auto lock = store_.lock();
    JsonValue errors = JsonValue::object();
    const std::string db = form.text("db_name");
    const Database* database = find_database(db);
    if (db.empty())
        errors.set("db_name", kRequired);
    else if (!database)
        errors.set("db_name", "Unknown database " + db + " on " + settings_.hostname);
    if (form.text("standby_host").empty())
        errors.set("standby_host", kRequired);
    if (form.text("source_host").empty())
        errors.set("source_host", kRequired);
    for (const char* key : {"standby_instance", "standby_unique_name", "env_file"})
        if (std::string m = check_alnum(form.text(key)); !m.empty())
            errors.set(key, m);
    const std::string name = form.text("env_file");
    // The env_file answer becomes the QCF name; whether it exists is checked only when it passed
    // the alphanumeric check.
    if (!errors.has("env_file") && store_.exists(name))
        errors.set("env_file", "A configuration named " + name + " exists already");
    std::string dest = form.text("archive_dest");
    // An empty archive folder gets a default per database, e.g. PROD gives
    // /var/opt/standby/archive/PROD.
    if (dest.empty() && database)
        dest = std::string("/var/opt/standby/archive/") + database->name;
    // Reported only for a known database; with an unknown one the db_name error already stops the
    // creation.
    if (std::string m = check_setting("archive_dest", dest); !m.empty() && database)
        errors.set("archive_dest", m);
    form.set("archive_dest", dest);

    result.set("form", form).set("validation", errors);
    // check_only "Y" validates without creating; validation errors stop here too. Both return the
    // form with its defaults filled in.
    if (!errors.keys().empty() || answers.text("check_only") == "Y") {
        result.set("created", "N");
        out_.json(result);
        return;
    }

    // A new QCF starts uninstalled, without a standby database, with its daemon stopped and the
    // lagging sequences above.
    JsonValue qcf = JsonValue::object();
    qcf.set("qcf", name)
        .set("source", form.text("source_host"))
        .set("destination", form.text("standby_host"))
        .set("version", settings_.version)
        .set("db_name", db)
        .set("standby_instance", form.text("standby_instance"))
        .set("standby_unique_name", form.text("standby_unique_name"))
        .set("archive_dest", dest)
        .set("transfer_compression", "Y")
        .set("retention_days", "7")
        .set("installed", "N")
        .set("standby_created", "N")
        .set("csd_stage", "none")
        .set("db_role", "standby")
        .set("db_status", "shutdown")
        .set("daemon", "stopped")
        .set("source_sequence", kFirstSourceSequence)
        .set("received_sequence", kFirstReceivedSequence)
        .set("applied_sequence", kFirstAppliedSequence)
        .set("created", now_text());
    store_.save_qcf(qcf);
    out_.progress("Configuration " + name + " created for database " + db);
    result.set("qcf", name)
        .set("source", qcf.text("source"))
        .set("destination", qcf.text("destination"))
        .set("version", settings_.version)
        .set("db_name", db)
        .set("created", "Y");
    out_.json(result);
}

void Commands::qcf_edit_view(const Invocation& inv)
{
    // The QCF is loaded before begin, so an unknown QCF fails before the gate.
    JsonValue qcf = require_qcf(inv);
    begin(inv);
    JsonValue r = list_entry(qcf);
    r.set("settings", settings_of(qcf));
    out_.json(r);
}

void Commands::qcf_edit(const Invocation& inv)
{
    JsonValue input = read_json_file(inv);
    // -d or -a qcf= wins over a "qcf" field in the file.
    std::string name = inv.qcf_name().empty() ? input.text("qcf") : inv.qcf_name();
    if (name.empty())
        throw ToolError(ToolError::kUsage, "No QCF given: name it with -d");
    // Only checks that the QCF exists before begin; the value is discarded and loaded again under
    // the lock.
    store_.load_qcf(name);
    begin(inv);
    const JsonValue* given = input.find("settings");
    // Changes may sit under "settings" or directly at the top level of the file.
    const JsonValue& changes = given && given->is_object() ? *given : input;

    auto lock = store_.lock();
    JsonValue qcf = store_.load_qcf(name);
    JsonValue errors = JsonValue::object();
    JsonValue updated = qcf;
    // Only the five editable keys are looked at; anything else in the input is ignored. One
    // invalid value stops every change: valid ones go into updated, which is saved only when no
    // key failed.
    for (const char* key : kEditable) {
        if (!changes.has(key))
            continue;
        std::string value = changes.text(key);
        if (std::string m = check_setting(key, value); !m.empty())
            errors.set(key, m);
        else
            updated.set(key, value);
    }
    bool ok = errors.keys().empty();
    if (ok) {
        store_.save_qcf(updated);
        out_.progress("Configuration " + name + " updated");
    }
    // The summary comes from the QCF as loaded; the settings shown are the new ones when saved and
    // the old ones otherwise.
    JsonValue r = list_entry(qcf);
    r.set("settings", settings_of(ok ? updated : qcf)).set("validation", errors).set("updated", ok ? "Y" : "N");
    out_.json(r);
}

void Commands::setup_install(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    begin(inv);
    out_.progress("Installing standby support for " + qcf.text("qcf") + " on " + qcf.text("source") + " and " +
                  qcf.text("destination"));
    auto lock = store_.lock();
    // Loaded again under the lock, so the save builds on the stored record rather than on the copy
    // read before begin.
    qcf = store_.load_qcf(qcf.text("qcf"));
    qcf.set("installed", "Y");
    store_.save_qcf(qcf);
    JsonValue r = JsonValue::object();
    r.set("qcf", qcf.text("qcf")).set("installed", "Y");
    out_.json(r);
}

void Commands::setup_uninstall(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    begin(inv);
    out_.progress("Removing standby support for " + qcf.text("qcf"));
    auto lock = store_.lock();
    qcf = store_.load_qcf(qcf.text("qcf"));
    // Uninstalling also marks the daemon stopped in the record.
    qcf.set("installed", "N").set("daemon", "stopped");
    store_.save_qcf(qcf);
    JsonValue r = JsonValue::object();
    r.set("qcf", qcf.text("qcf")).set("installed", "N");
    out_.json(r);
}

void Commands::delete_qcf(const Invocation& inv)
{
    std::string name = require_qcf_name(inv);
    // The name is checked against StateStore's rule before anything is removed.
    if (!StateStore::valid_name(name))
        throw ToolError(ToolError::kFailed, "Invalid QCF name '" + name + "'");
    begin(inv);
    bool removed;
    {
        auto lock = store_.lock();
        // remove_qcf tells whether there was a record; a missing QCF is answered with deleted N.
        removed = store_.remove_qcf(name);
    }
    // Deleting is asked of both hosts of a QCF; a host that does not know
    // it has nothing to do, which is not an error.
    out_.progress(removed ? "Configuration " + name + " deleted" : "Configuration " + name + " not found here");
    JsonValue r = JsonValue::object();
    r.set("qcf", name).set("deleted", removed ? "Y" : "N");
    out_.json(r);
}

void Commands::csd_new(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    const std::string db = qcf.text("db_name");
    const std::string src = qcf.text("source");
    const std::string dst = qcf.text("destination");

    // Without -j only the form and its prechecks are returned; the checks are fixed results,
    // except that an existing standby database turns the last one into a warning.
    if (inv.json_file.empty()) {  // the form with its checks
        begin(inv);
        JsonValue checks = JsonValue::array();
        auto check = [&checks](const std::string& what, const std::string& result) {
            JsonValue c = JsonValue::object();
            c.set("check", what).set("result", result);
            checks.push(c);
        };
        check("Source database " + db + " on " + src + " is open", "passed");
        check("Standby host " + dst + " answers", "passed");
        check("Free space for " + db + " in " + qcf.text("archive_dest"), "passed");
        check("No standby database exists yet for " + name, qcf.text("standby_created") == "Y" ? "warning" : "passed");
        JsonValue r = JsonValue::object();
        r.set("qcf", name)
            .set("db_name", db)
            .set("standby_unique_name", uniq)
            .set("destination", dst)
            .set("transfer_method", "network")
            .set("compress", "Y")
            .set("stop_point_yn", "N")
            .set("start_option", "new")
            .set("prechecks", checks);
        out_.json(r);
        return;
    }

    JsonValue form = read_json_file(inv);
    std::string method = form.text("transfer_method", "network");
    if (method != "network" && method != "shared")
        throw ToolError(ToolError::kFailed, "transfer_method must be network or shared, not '" + method + "'");
    // start_option "restart" resumes a stopped creation and requires csd_stage backup_done;
    // stop_point_yn "Y" counts only for a new start. A new start with a stop point runs the three
    // backup steps and ends with done 0, a resume runs the three restore steps, and a plain new
    // start runs all six.
    const bool resume = form.text("start_option") == "restart";
    const bool stop_point = !resume && form.text("stop_point_yn") == "Y";
    if (resume && qcf.text("csd_stage") != "backup_done")
        throw ToolError(ToolError::kFailed, "There is no stopped creation of a standby database to resume for " + name);

    std::vector<std::string> steps;
    if (!resume) {
        steps.push_back("Running pre-flight checks for " + db + " on " + src);
        steps.push_back("Backing up database " + db + " on " + src);
        steps.push_back("Transferring the backup to " + dst + " (" + method + ")");
    }
    if (!stop_point) {
        steps.push_back("Restoring database " + db + " on " + dst);
        steps.push_back("Recovering standby database " + uniq);
        steps.push_back("Creating standby redo logs of " + uniq);
    }

    // The result echoes the form, without pid and done, which long_operation sets itself.
    JsonValue result = form;
    result.erase("pid");
    result.erase("done");
    result.set("qcf", name).set("transfer_method", method);
    long_operation(inv, name, steps, [&] {
        JsonValue q = store_.load_qcf(name);
        // A stop point only records backup_done. A full run marks the standby created and mounted
        // and sets received and applied to source_sequence, leaving no gap.
        if (stop_point) {
            q.set("csd_stage", "backup_done");
            result.set("stop_point_yn", "Y");
        } else {
            // A new standby database, also for a configuration whose
            // standby was activated.
            q.set("csd_stage", "done")
                .set("standby_created", "Y")
                .set("db_role", "standby")
                .set("db_status", "mounted")
                .set("received_sequence", q.integer("source_sequence"))
                .set("applied_sequence", q.integer("source_sequence"));
            result.set("stop_point_yn", "N").set("standby_db", uniq).set("host", dst);
        }
        store_.save_qcf(q);
        return result;
    }, stop_point ? 0 : 1);
}

void Commands::sync(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    // Without -j only the defaults of the sync form are shown.
    if (inv.json_file.empty()) {
        begin(inv);
        JsonValue r = JsonValue::object();
        r.set("qcf", name)
            .set("db_name", qcf.text("db_name"))
            .set("destination", qcf.text("destination"))
            .set("sync_method", "incremental")
            .set("compress", "Y")
            .set("parallel", 2);
        out_.json(r);
        return;
    }
    JsonValue form = read_json_file(inv);
    std::string method = form.text("sync_method", "incremental");
    if (method != "incremental" && method != "full")
        throw ToolError(ToolError::kFailed, "sync_method must be incremental or full, not '" + method + "'");
    std::vector<std::string> steps = {
        "Checking standby database " + uniq + " on " + qcf.text("destination"),
        "Finding the changes of " + qcf.text("db_name") + " since the standby's last change",
        "Creating " + method + " backup on " + qcf.text("source"),
        "Transferring the backup to " + qcf.text("destination"),
        "Recovering standby database " + uniq,
    };
    // A sync leaves no gap: received and applied both become the stored source sequence.
    long_qcf_update(inv, name, steps, [&](JsonValue& q, JsonValue& r) {
        long long top = q.integer("source_sequence");
        q.set("received_sequence", top).set("applied_sequence", top);
        r.set("sync_method", method).set("applied_sequence", top);
    });
}

void Commands::send_logs(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string dst = qcf.text("destination");
    const long long top = qcf.integer("source_sequence");
    long long one = 0;
    // Only thread 1 exists; an empty thread means -t was not given.
    if (!inv.thread.empty() && inv.thread != "1")
        throw ToolError(ToolError::kFailed,
                        "Thread " + inv.thread + " does not exist on " + qcf.text("db_name") + " (threads: 1)");
    // -r must name an archived log from 1 to source_sequence; with source 120, "0" and "121" are
    // refused.
    if (!inv.sequence.empty() && (!whole_number(inv.sequence, one) || one < 1 || one > top))
        throw ToolError(ToolError::kFailed, "Sequence " + inv.sequence + " is not an archived log of thread 1 (1 to " +
                                                std::to_string(top) + ")");

    std::vector<std::string> steps = {"Checking the archive log destination on " + dst};
    // With -r only that log is sent. Otherwise a log switch makes sequence top+1 and every log
    // after the received one up to it is sent: received 118 and source 120 give steps for 119, 120
    // and 121.
    if (one) {
        steps.push_back("Sending thread 1 sequence " + std::to_string(one) + " to " + dst);
    } else {
        steps.push_back("Switching log file of " + qcf.text("db_name") + " (new sequence " + std::to_string(top + 1) +
                        ")");
        add_log_steps(steps, "Sending", qcf.integer("received_sequence") + 1, top + 1, " to " + dst);
    }
    steps.push_back("Updating the log history of " + qcf.text("standby_unique_name"));

    long_qcf_update(inv, name, steps, [&](JsonValue& q, JsonValue& r) {
        JsonValue sent = JsonValue::array();
        // max keeps a resent older log from moving received_sequence back.
        long long received = q.integer("received_sequence");
        if (one) {
            sent.push(one);
            received = std::max(received, one);
        } else {
            // The stored sequences at update time are used, not those read before the steps, so
            // source and received end at the new sequence.
            long long last = q.integer("source_sequence") + 1;
            for (long long s = received + 1; s <= last; ++s)
                sent.push(s);
            q.set("source_sequence", last);
            received = last;
        }
        q.set("received_sequence", received);
        r.set("sent", sent).set("received_sequence", received);
    });
}

void Commands::apply_logs(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    // Checked against the QCF as loaded before the lock.
    if (qcf.text("db_status") == "shutdown")
        throw ToolError(ToolError::kFailed, "Standby database " + uniq + " is not running; start it first");
    std::vector<std::string> steps = {"Checking standby database " + uniq};
    long long from = qcf.integer("applied_sequence") + 1;
    long long to = qcf.integer("received_sequence");
    // Example: applied 117 and received 118 give one step, "Applying thread 1 sequence 118".
    if (from > to)
        steps.push_back("No new archive logs to apply");
    else
        add_log_steps(steps, "Applying", from, to, "");
    long_qcf_update(inv, name, steps, [&](JsonValue& q, JsonValue& r) {
        // Every received log counts as applied, whatever was stored when the steps were built.
        long long applied = q.integer("received_sequence");
        q.set("applied_sequence", applied);
        r.set("applied_sequence", applied);
    });
}

void Commands::log_gap_report(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    begin(inv);
    // Transfer gap is source minus received, archive gap source minus applied; a new QCF gives 2
    // and 3. The same gaps are given for thread 1 and for the whole report.
    long long source = qcf.integer("source_sequence");
    long long received = qcf.integer("received_sequence");
    long long applied = qcf.integer("applied_sequence");
    JsonValue thread = JsonValue::object();
    thread.set("thread", 1)
        .set("source_sequence", source)
        .set("received_sequence", received)
        .set("applied_sequence", applied)
        .set("transfer_log_gap", source - received)
        .set("archive_log_gap", source - applied);
    JsonValue threads = JsonValue::array();
    threads.push(thread);
    JsonValue report = JsonValue::object();
    report.set("db_name", qcf.text("db_name"))
        .set("source", qcf.text("source"))
        .set("destination", qcf.text("destination"))
        .set("threads", threads)
        .set("transfer_log_gap", source - received)
        .set("archive_log_gap", source - applied)
        .set("report_time", now_text());
    JsonValue r = JsonValue::object();
    r.set("qcf", qcf.text("qcf")).set("log_gap_report", report);
    out_.json(r);
}

void Commands::refresh_control(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    auto batch = inv.assigns.find("batch");
    // batch defaults to "N"; any given text is echoed unchecked.
    std::string mode = batch == inv.assigns.end() ? "N" : batch->second;
    std::vector<std::string> steps = {
        "Checking standby database " + uniq,
        "Creating a standby control file from " + qcf.text("db_name") + " on " + qcf.text("source"),
        "Transferring the control file to " + qcf.text("destination"),
        "Replacing the control file of " + uniq,
        "Mounting standby database " + uniq,
    };
    long_qcf_update(inv, name, steps, [&](JsonValue& q, JsonValue& r) {
        q.set("db_status", "mounted");
        r.set("batch", mode).set("control_file", "recreated");
    });
}

void Commands::refresh_datafile(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    auto given = inv.assigns.find("file_id");
    if (given == inv.assigns.end())
        throw ToolError(ToolError::kUsage, "Name the datafile with -a file_id=N");
    const Database* db = find_database(qcf.text("db_name"));
    long long id = 0;
    // A database not in kDatabases has no datafiles, so every id is refused with the range "1 to
    // 0"; PROD allows 1 to 12.
    int count = db ? db->datafiles : 0;
    if (!whole_number(given->second, id) || id < 1 || id > count)
        throw ToolError(ToolError::kFailed, "Datafile " + given->second + " does not exist in " +
                                                qcf.text("db_name") + " (1 to " + std::to_string(count) + ")");
    const std::string f = "datafile " + std::to_string(id);
    std::vector<std::string> steps = {
        "Checking " + f + " of " + qcf.text("db_name"),
        "Backing up " + f + " on " + qcf.text("source"),
        "Transferring " + f + " to " + qcf.text("destination"),
        "Restoring " + f + " on " + qcf.text("destination"),
        "Recovering " + f,
    };
    // Nothing in the store changes; the result only names the QCF and the file.
    long_operation(inv, name, steps, [&] {
        JsonValue r = JsonValue::object();
        r.set("qcf", name).set("file_id", id);
        return r;
    });
}

void Commands::database(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    begin(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    // status only reports. Restart writes both lines and ends on the running status: open for a
    // primary, mounted for a standby.
    if (inv.command != "status-database") {
        auto lock = store_.lock();
        qcf = store_.load_qcf(name);
        if (inv.command == "stop-database" || inv.command == "restart-database") {
            out_.progress("Stopping database " + uniq + " on " + qcf.text("destination"));
            qcf.set("db_status", "shutdown");
        }
        if (inv.command == "start-database" || inv.command == "restart-database") {
            out_.progress("Starting database " + uniq + " on " + qcf.text("destination"));
            qcf.set("db_status", running_status(qcf));
        }
        store_.save_qcf(qcf);
    }
    // status reports the QCF as loaded before begin, the others the record just saved.
    out_.json(database_state(qcf));
}

void Commands::switchover(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string src = qcf.text("source");
    const std::string dst = qcf.text("destination");
    // Gap of source and applied sequence: a new QCF with 120 and 117 gives 3 and is refused; after
    // sync, or after sending and applying, it is 0.
    long long gap = qcf.integer("source_sequence") - qcf.integer("applied_sequence");
    if (qcf.text("db_role") != "standby")
        throw ToolError(ToolError::kFailed, "There is no standby database left for " + name + " (it was activated)");
    if (qcf.text("db_status") == "shutdown")
        throw ToolError(ToolError::kFailed, "Standby database " + qcf.text("standby_unique_name") + " is not running");
    if (gap > 0)
        throw ToolError(ToolError::kFailed, "Archive log gap of " + std::to_string(gap) +
                                                " logs; send and apply the logs before a switchover");
    std::vector<std::string> steps = {
        "Checking the log gap between " + src + " and " + dst,
        "Converting " + qcf.text("db_name") + " on " + src + " to a standby database",
        "Converting " + qcf.text("standby_unique_name") + " on " + dst + " to the primary database",
        "Starting the new standby database on " + src,
        "Checking the new configuration",
    };
    long_qcf_update(inv, name, steps, [&](JsonValue& q, JsonValue& r) {
        // The two hosts swap places and all three sequences move to source+1, so the new
        // configuration starts without a gap.
        long long next = q.integer("source_sequence") + 1;
        const std::string old_source = q.text("source");
        q.set("source", q.text("destination"))
            .set("destination", old_source)
            .set("source_sequence", next)
            .set("received_sequence", next)
            .set("applied_sequence", next)
            .set("db_status", "mounted");
        r.set("source", q.text("source")).set("destination", q.text("destination"));
    });
}

void Commands::activate(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string uniq = qcf.text("standby_unique_name");
    // Only a standby can be activated, so a second activation fails here.
    if (qcf.text("db_role") != "standby")
        throw ToolError(ToolError::kFailed, "Database " + uniq + " was activated already");
    std::vector<std::string> steps = {"Checking standby database " + uniq};
    if (!inv.nosync)
        steps.push_back("Applying every received archive log to " + uniq);
    steps.push_back("Activating " + uniq + " as a primary database");
    steps.push_back("Opening database " + uniq);
    long_operation(inv, name, steps, [&] {
        JsonValue q = store_.load_qcf(name);
        // Without --nosync every received log is counted as applied before the role changes; with
        // it applied stays as it was and synced is "N".
        if (!inv.nosync)
            q.set("applied_sequence", q.integer("received_sequence"));
        q.set("db_role", "primary").set("db_status", "open");
        store_.save_qcf(q);
        JsonValue r = database_state(q);
        r.set("synced", inv.nosync ? "N" : "Y");
        return r;
    });
}

void Commands::upgrade(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    const std::string old = qcf.text("version");
    // The file is read only so that an unreadable or invalid one fails before begin.
    if (!inv.json_file.empty())
        read_json_file(inv);  // the confirmed form; its content changes nothing
    begin(inv);
    JsonValue r = JsonValue::object();
    r.set("qcf", name);
    // Without -j only reports whether the stored version differs from the tool's version.
    if (inv.json_file.empty()) {
        r.set("version", old)
            .set("varnock_fullversion", settings_.version)
            .set("upgrade_required", old == settings_.version ? "N" : "Y");
        out_.json(r);
        return;
    }
    bool needed = old != settings_.version;
    if (needed) {
        out_.progress("Upgrading configuration " + name + " from " + old + " to " + settings_.version);
        auto lock = store_.lock();
        JsonValue q = store_.load_qcf(name);
        q.set("version", settings_.version);
        store_.save_qcf(q);
    } else {
        out_.progress("Configuration " + name + " is up to date");
    }
    r.set("version", settings_.version).set("upgraded", needed ? "Y" : "N");
    out_.json(r);
}

void Commands::support_package(const Invocation& inv)
{
    // The QCF is optional; when one is named it must load.
    std::string name = inv.qcf_name();
    JsonValue qcf;
    if (!name.empty())
        qcf = store_.load_qcf(name);
    auto pid_given = inv.assigns.find("pid");
    long long pid = 0;
    // A given pid must be a whole number of at most 12 digits; 0 passes this check but is then
    // left out of the package and the result.
    if (pid_given != inv.assigns.end() && !whole_number(pid_given->second, pid))
        throw ToolError(ToolError::kFailed, "Process id must be a number, not '" + pid_given->second + "'");
    begin(inv);
    out_.progress("Collecting logs and settings" + (name.empty() ? std::string() : " of " + name));

    // Named after the QCF, or the host when none is given, plus time stamp and process id, so
    // packages made in the same second by different processes get different names.
    std::string file = store_.support_folder() + "/support_" + (name.empty() ? settings_.hostname : name) + "_" +
                       stamp_text() + "_" + std::to_string(::getpid()) + ".txt";
    std::ostringstream body;
    body << "zovctl support package (test and demo stand-in)\n"
         << "created: " << now_text() << "\n"
         << "host: " << settings_.hostname << "\n"
         << "version: " << settings_.version << "\n";
    if (pid)
        body << "process: " << pid << "\n";
    if (!name.empty())
        body << "qcf: " << qcf.dump() << "\n";
    StateStore::write_atomically(file, body.str());

    JsonValue r = JsonValue::object();
    r.set("support_package", file).set("qcf", name);
    if (pid)
        r.set("process_id", pid);
    out_.json(r);
}

void Commands::daemon_action(const Invocation& inv)
{
    JsonValue qcf = require_qcf(inv);
    const std::string name = qcf.text("qcf");
    // A Daemon bound to the store and this QCF's name; all the actions below go through it.
    const Daemon daemon(store_, name);
    // Without --mode GUI, "start" is the daemon itself (the body of a service).
    if (inv.daemon_action == "start" && !inv.gui) {
        // The daemon runs in this process until run returns; its result becomes the tool's exit
        // status.
        exit_code_ = daemon.run(out_, daemon_period());
        return;
    }
    begin(inv);
    // start and stop act only when needed; starting a running daemon or stopping a stopped one
    // just reports its status. They are given 5 and 10 seconds.
    if (inv.daemon_action == "start" && !daemon.running()) {
        out_.progress("Starting the zovctl daemon of " + name);
        if (!daemon.start_detached(std::chrono::seconds(5)))
            throw ToolError(ToolError::kFailed, "The zovctl daemon of " + name + " did not start");
    } else if (inv.daemon_action == "stop" && daemon.running()) {
        out_.progress("Stopping the zovctl daemon of " + name);
        if (!daemon.stop(std::chrono::seconds(10)))
            throw ToolError(ToolError::kFailed, "The zovctl daemon of " + name + " did not stop");
    }
    // Read again after any action, so the reported status is the state at the end.
    const bool running = daemon.running();
    JsonValue r = JsonValue::object();
    r.set("qcf", name).set("service", "installed").set("status", running ? "running" : "stopped");
    out_.json(r);
    // A status query tells a stopped daemon by its exit status too.
    if (inv.daemon_action == "status" && !running)
        exit_code_ = kDaemonStopped;
}

// ZOVCTL_DAEMON_MS: time between the running daemon's lines, default 2000.
std::chrono::milliseconds Commands::daemon_period()
{
    // Unset, non-numeric, zero or negative values give 2000 ms; strtol reads a leading number, so
    // "500ms" gives 500.
    const char* text = std::getenv("ZOVCTL_DAEMON_MS");
    const long ms = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 2000);
}

}  // namespace standby
