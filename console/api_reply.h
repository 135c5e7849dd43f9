#pragma once
// The JSON answers of the console API that are fixed texts (a blank after
// the colon of "success" and "response", never re-formatted), the texts of
// the reply heads that carry no JSON, and the masking of credentials in the
// reply texts that are logged.

#include <string>

namespace console {

class ApiReply {
public:
    // The header line that tells browsers to reach the console over HTTPS
    // only, for a year.
    static const char* const transport_security;
    // The header lines that every reply of the console carries: the
    // transport security and which run of the console answers.
    static std::string reply_headers();

    // The token stands unquoted: session tokens are decimal digits.
    static std::string login_accepted(const std::string& token);
    static std::string login_refused();
    // The plain failure answer (runtime::msg::operation_not_done).
    static std::string not_done();
    static std::string version(const std::string& ver);
    static std::string admin_only();
    static std::string admin_or_user();
    static std::string agent_not_granted();
    // Task pushes are taken only with an agent's token.
    static std::string agent_only();
    // A push that names an agent other than the one its token was made for.
    static std::string other_agent();
    // A body that found no room among the bodies in flight.
    static std::string busy();

    // "Set-Cookie: session_id=VALUE; Path=/; Max-Age=604800;" with the
    // browser-side protections, and CR LF.
    static std::string session_cookie(const std::string& token);
    // The line that empties the cookie.
    static std::string cleared_cookie();
    // 307 head that sends the browser to the login page.
    static std::string redirect_head(const std::string& default_www_file);
    // The same for a page under /app, with a "Location" as well: browsers
    // do not follow a 307 without one, and the page must reach the login.
    static std::string page_redirect_head(const std::string& default_www_file);
    static std::string logout_head();

    // text with each occurrence of secret (when not empty) and the values of
    // the JSON members "passphrase", "password" and "sessionid" replaced by
    // the credential mask, for log lines.
    static std::string masked(const std::string& text, const std::string& secret = "");
};

}  // namespace console
