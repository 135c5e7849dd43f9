#pragma once
// An installation of zovsmgr whose registry and run folders lie in its own
// temporary folder, with a throw-away account, for the service tests. Every
// host still running at the end is killed with its tree, every service
// still registered is removed.

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/testkit/install.h"
#include "tests/testkit/testkit.h"

namespace smgrtest {

// A local account made for one test program (useradd, chpasswd) and
// removed at its end.
class ThrowAwayAccount {
public:
    ThrowAwayAccount();
    ~ThrowAwayAccount();
    ThrowAwayAccount(const ThrowAwayAccount&) = delete;
    ThrowAwayAccount& operator=(const ThrowAwayAccount&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    uid_t uid() const;
    gid_t gid() const;

private:
    std::string name_;
    std::string password_;
};

class SmgrInstall {
public:
    // The real zovnet beside zovsmgr, set up as a daemon on 127.0.0.1 (on a
    // port of the system's choice, see wait_zovnet_listening) with
    // certificates made for the test; as a client it asks that same daemon.
    // Without with_zovnet, zovsmgr alone.
    explicit SmgrInstall(bool with_zovnet = true);
    ~SmgrInstall();
    SmgrInstall(const SmgrInstall&) = delete;
    SmgrInstall& operator=(const SmgrInstall&) = delete;

    // zovsmgr with args, run from its folder.
    testkit::ModeResult smgr(const std::vector<std::string>& args) const;
    // zovsmgr with args, run as uid/gid (no supplementary groups).
    int smgr_as(uid_t uid, gid_t gid, const std::vector<std::string>& args) const;

    std::string registry() const { return install / "registry"; }
    std::string rundir() const { return install / "run"; }
    std::string folder(const std::string& name) const { return install / name; }
    // The process id the running host of name reported, 0 when none.
    pid_t host_pid(const std::string& name) const;
    // zovnet with args, run from its folder: a client of the zovnet service.
    testkit::ModeResult zovnet(const std::vector<std::string>& args) const;
    // Replaces zovnet's settings file.
    void write_zovnet_conf(const std::string& text) const;
    // Where the zovnet daemon's log ends now: the lines of a daemon started
    // after this come after it.
    std::size_t zovnet_log_mark() const;
    // Waits (bounded) until a zovnet daemon started after mark reports its
    // port and accepts connections there; that port becomes zovnet_port and
    // the one zovnet's client asks. False when none does.
    bool wait_zovnet_listening(std::size_t mark);
    // Has the zovnet service start a process that outlives the command that
    // started it (a grandchild of the daemon); its id, 0 when that failed.
    pid_t leave_grandchild() const;
    // The zovnet daemon below the host, 0 when there is none.
    pid_t target_pid(pid_t host) const;
    std::string log_text(const std::string& name) const;

    testkit::Install install;
    std::string smgr_path;
    std::string zovnet_path;
    unsigned short zovnet_port = 0;   // the daemon's last reported port
    const std::string zovnet_passphrase = "zovnet-service-test";

private:
    void write_zovnet_settings() const;
    std::string zovnet_log() const;

    testkit::TestCerts zovnet_certs_;
};

// True while pid names a process that is not a zombie.
bool process_alive(pid_t pid);

}  // namespace smgrtest
