#pragma once
// An installation of zovsmgr whose registry and run folders lie in its own
// temporary folder, with a throw-away account, for the service tests. Every
// host still running at the end is killed with its tree, every service
// still registered is removed.

#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/testkit/install.h"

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
    // `zovnet` is a script here unless real_zovnet: it records its process
    // id, its user and the id of a grandchild it leaves behind (started in a
    // subshell that ends at once), then sleeps.
    explicit SmgrInstall(bool real_zovnet = false);
    ~SmgrInstall();

    // zovsmgr with args, run from its folder.
    testkit::ModeResult smgr(const std::vector<std::string>& args) const;
    // zovsmgr with args, run as uid/gid (no supplementary groups).
    int smgr_as(uid_t uid, gid_t gid, const std::vector<std::string>& args) const;

    std::string registry() const { return install / "registry"; }
    std::string rundir() const { return install / "run"; }
    std::string folder(const std::string& name) const { return install / name; }
    // The process id the running host of name reported, 0 when none.
    pid_t host_pid(const std::string& name) const;
    // A number the zovnet script wrote into its folder (target.pid,
    // grandchild.pid), 0 while it is not there.
    pid_t recorded_pid(const std::string& file) const;
    std::string log_text(const std::string& name) const;

    testkit::Install install;
    std::string smgr_path;
};

// True while pid names a process that is not a zombie.
bool process_alive(pid_t pid);

}  // namespace smgrtest
