#pragma once
// Checks an account and its password the way a service start will need
// them: the account must exist on this machine and the password must pass
// PAM under the service name "zovsmgr" (the system's "other" stack applies
// while /etc/pam.d/zovsmgr is missing). Also resolves what a process needs to
// run as the account.

#include <string>
#include <vector>

#include <sys/types.h>

namespace smgr {

class AccountCheck {
public:
    // What a start under the account needs, resolved before any fork.
    struct Identity {
        std::string user;
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
        std::string home;
        std::string shell;
    };

    // The user part of an account text: the text after the first backslash
    // when the part before it is "." (this machine) or empty, the whole text
    // without a backslash; "" for any other domain, which no local account
    // belongs to.
    static std::string user_of(const std::string& account);

    // True when the account exists and password passes authentication and
    // the account management checks (not locked, not expired).
    static bool password_accepted(const std::string& account, const std::string& password);

    // The account's ids, groups, home and shell; false when it does not exist.
    static bool resolve(const std::string& account, Identity* out);
};

}  // namespace smgr
