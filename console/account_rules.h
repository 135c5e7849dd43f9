#pragma once
// What a console account must look like when an administrator makes or
// changes one: a new password of at least min_password_length characters,
// an e-mail address, when one is given, of the form name@domain. Passwords
// stored already, and the admin password reset from the command line, are
// not held to these rules.

#include <cstddef>
#include <string>

namespace console {

class AccountRules {
public:
    static constexpr std::size_t min_password_length = 8;

    // The reason the fields of a "user" action with this operation are
    // refused, or "" when they may be stored. An empty password on update
    // keeps the stored one.
    static std::string problem(const std::string& operation, const std::string& password,
                               const std::string& email);

    static bool looks_like_email(const std::string& email);
};

}  // namespace console
