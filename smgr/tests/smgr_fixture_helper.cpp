/*
 * Sets up and tears down what the service tests run against: a throw-away system account, and an
 * installation of zovsmgr (optionally with zovnet) whose configuration points the service registry
 * and run folder into the test's own tree. SmgrInstall runs the programs inside that tree, reads a
 * service's host pid from its run-folder status file, and finds the zovnet target below a host by
 * its executable link. After each start, wait_zovnet_listening has to be called before zovnet
 * commands, because the daemon picks its own port. Destruction ends any live host tree and
 * uninstalls every registered service.
 */
#include "smgr/tests/smgr_fixture_helper.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/dir_listing.h"
#include "runtime/process_tree.h"
#include "tests/testkit/testkit.h"

namespace smgrtest {

namespace {

// Turns a failed setup command into an exception carrying its output, so a fixture cannot go on
// with a half-made account.
void must(const testkit::CommandResult& r, const std::string& what)
{
    if (r.exit_code != 0)
        throw std::runtime_error(what + ": " + r.output);
}

// Looked up anew on each uid() or gid() call; an account that has vanished throws instead of
// giving a null entry.
passwd* account_entry(const std::string& name)
{
    passwd* entry = ::getpwnam(name.c_str());
    if (!entry)
        throw std::runtime_error("no account " + name);
    return entry;
}

}  // namespace

// Name and password both derive from the test's pid (pid 4242 gives zsm4242 and Pw-4242-x). The
// userdel first clears a leftover account with the same name. The account gets no home folder and
// a nologin shell.
ThrowAwayAccount::ThrowAwayAccount()
    : name_("zsm" + std::to_string(::getpid())), password_("Pw-" + std::to_string(::getpid()) + "-x")
{
    testkit::run_shell("userdel " + name_ + " 2>/dev/null");
    must(testkit::run_shell("useradd -M -s /usr/sbin/nologin " + name_), "useradd");
    must(testkit::run_shell("echo " + testkit::sh_quote(name_ + ":" + password_) + " | chpasswd"), "chpasswd");
}

ThrowAwayAccount::~ThrowAwayAccount()
{
    testkit::run_shell("userdel " + name_ + " 2>/dev/null");
}

uid_t ThrowAwayAccount::uid() const
{
    return account_entry(name_)->pw_uid;
}

gid_t ThrowAwayAccount::gid() const
{
    return account_entry(name_)->pw_gid;
}

// A zombie counts as dead. The state letter sits two characters after the last ')', since the
// command name may itself hold ')'. For "123 (sleep) S 1 …" that letter is 'S', so the process
// counts as alive.
bool process_alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

SmgrInstall::SmgrInstall(bool with_zovnet)
{
    smgr_path = install.add_program("smgr/zovsmgr", "zovsmgr");
    // Services may run under another account: it has to reach the programs.
    ::chmod(install.path().c_str(), 0755);
    testkit::write_file(install / "zovsmgr/conf/zovsmgr.conf",
                        "[general]\nservice_registry=" + registry() + "\nservice_rundir=" + rundir() +
                            "\ndebug=5\n");
    ::chmod((install / "zovsmgr/log").c_str(), 0755);
    if (!with_zovnet)
        return;
    zovnet_path = install.add_program("net/zovnet", "zovnet");
    // The account reads the daemon's settings and TLS material; its log
    // folder stays root's, as an installation leaves it.
    zovnet_certs_ = testkit::make_test_certs(install / "zovnet/conf/certs");
    testkit::run_shell("chmod -R a+rX " + testkit::sh_quote(install / "zovnet/conf"));
    write_zovnet_settings();
}

void SmgrInstall::write_zovnet_settings() const
{
    // The daemon listens on a port of the system's choice and reports it;
    // the client asks the port the daemon last reported.
    write_zovnet_conf("[general]\npassphrase=" + zovnet_passphrase +
                      "\nlistener_address=127.0.0.1\nlistener_port=0\nremote_address=127.0.0.1\nremote_port=" +
                      std::to_string(zovnet_port) + "\ncert=" + zovnet_certs_.cert_pem +
                      "\nprikey=" + zovnet_certs_.key_pem + "\ncertkey=" + zovnet_certs_.key_password +
                      "\nca=" + zovnet_certs_.ca_pem + "\nworkdir=" + install.path() + "\ndebug=5\n");
}

std::string SmgrInstall::zovnet_log() const
{
    return install / "zovnet/log/zovnetd.log";
}

std::size_t SmgrInstall::zovnet_log_mark() const
{
    return testkit::log_mark(zovnet_log());
}

// Waits up to 10 seconds for a port that is reported in the log after mark and also accepts
// connections. Only then is that port stored and the settings rewritten, so later client calls
// reach this daemon. On timeout zovnet_port stays as it was.
bool SmgrInstall::wait_zovnet_listening(std::size_t mark)
{
    unsigned short port = 0;
    if (!testkit::wait_until(
            [&] {
                port = testkit::reported_port(zovnet_log(), mark);
                return port != 0 && testkit::port_open(port);
            },
            std::chrono::seconds(10)))
        return false;
    zovnet_port = port;
    write_zovnet_settings();
    return true;
}

SmgrInstall::~SmgrInstall()
{
    // Names are gathered first and acted on afterwards. Entries starting with a dot are skipped. A
    // host still alive is ended together with its tree before the uninstall.
    const runtime::DirListing dir(::opendir(registry().c_str()));
    std::vector<std::string> names;
    while (dir) {
        const dirent* d = ::readdir(dir.get());
        if (!d)
            break;
        if (d->d_name[0] != '.')
            names.push_back(d->d_name);
    }
    for (const std::string& name : names) {
        const pid_t host = host_pid(name);
        if (host > 0 && process_alive(host))
            runtime::ProcessTree::kill_tree(host);
        smgr({"--uninstall", name});
    }
}

void SmgrInstall::write_zovnet_conf(const std::string& text) const
{
    const std::string file = install / "zovnet/conf/zovnetd.conf";
    testkit::write_file(file, text);
    ::chmod(file.c_str(), 0644);
}

testkit::ModeResult SmgrInstall::zovnet(const std::vector<std::string>& args) const
{
    return install.run(zovnet_path, args, install / "zovnet");
}

// The remote shell prints the pid of the backgrounded sleep. It returns 0 when the command fails
// or its output is not a number.
pid_t SmgrInstall::leave_grandchild() const
{
    const testkit::ModeResult r = zovnet({"-e", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
    if (r.exit_code != 0)
        return 0;
    try {
        return static_cast<pid_t>(std::stol(r.out));
    } catch (const std::exception&) {
        return 0;
    }
}

// The first process below host whose /proc exe link equals zovnet_path; 0 when none matches or the
// links cannot be read.
pid_t SmgrInstall::target_pid(pid_t host) const
{
    for (const runtime::ProcessTree::Entry& e : runtime::ProcessTree::below(host)) {
        std::error_code ignored;
        const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(e.pid) + "/exe", ignored);
        if (exe == zovnet_path)
            return e.pid;
    }
    return 0;
}

testkit::ModeResult SmgrInstall::smgr(const std::vector<std::string>& args) const
{
    return install.run(smgr_path, args, install / "zovsmgr");
}

// Output goes to /dev/null. Supplementary groups and the gid are dropped before the uid, because
// they can no longer be changed once the uid is gone. Exit 126 means dropping failed, 127 means
// exec failed, and 128 plus the signal means the child was killed.
int SmgrInstall::smgr_as(uid_t uid, gid_t gid, const std::vector<std::string>& args) const
{
    std::vector<std::string> words{smgr_path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The status file holds "state check_point pid", e.g. "4 1 5123" gives 5123. A missing or short
// file gives 0.
pid_t SmgrInstall::host_pid(const std::string& name) const
{
    std::ifstream in(rundir() + "/" + name + "/status");
    int state = 0, check_point = 0;
    pid_t pid = 0;
    in >> state >> check_point >> pid;
    return in ? pid : 0;
}

std::string SmgrInstall::log_text(const std::string& name) const
{
    return testkit::read_file(install / ("zovsmgr/log/" + name + ".zovsmgr.log"));
}

}  // namespace smgrtest
