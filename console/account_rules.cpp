/*
 * Checks an administrator's account fields: problem returns the first refusal message, or an empty
 * string when they may be stored, using looks_like_email for the address.
 */
#include "console/account_rules.h"
#include "console/messages.h"

#include <algorithm>

namespace console {


std::string AccountRules::problem(const std::string& operation, const std::string& password,
                                  const std::string& email)
{
    // Only "new", or "update" with a password, gets the length check; a 7-character password is
    // refused.
    const bool new_password = operation == "new" || (operation == "update" && !password.empty());
    if (new_password && password.size() < min_password_length)
        return msg::short_password;
    if ((operation == "new" || operation == "update") && !email.empty() && !looks_like_email(email))
        return msg::bad_email;
    return "";
}

bool AccountRules::looks_like_email(const std::string& email)
{
    const auto at = email.find('@');
    // Requires exactly one '@' with text on both sides, so "@x", "x@" and "a@b@c" fail.
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find('@', at + 1) != std::string::npos)
        return false;
    return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

}  // namespace console
