#pragma once
// Who sent one API request, as the session check found it, and what the
// request's answer needs besides its JSON text.

#include <string>

namespace console {

struct ApiCaller {
    // The cookie "session_id" ("" when absent).
    std::string session_id;
    // From a successful session check; "" otherwise.
    std::string userid;
    std::string role;
    std::string login;
    // For an agent's token: the id of the agent it was made for.
    std::string agent_id;
    // The JSON reply renews the browser's cookie.
    bool set_cookie = false;

    bool is_admin() const { return role == "admin"; }
    bool is_admin_or_user() const { return role == "admin" || role == "user"; }
};

}  // namespace console
