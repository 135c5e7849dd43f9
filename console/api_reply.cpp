/*
 * Builds the console's fixed reply texts and header lines, and hides credentials in texts that go
 * to the log. masked first replaces a given secret wherever it appears, then runs mask_member once
 * per credential name; mask_member finds each `"name":` key and uses value_end to skip past the
 * value it overwrites. The redirect heads are built from the cleared-cookie line, and
 * page_redirect_head splices a Location line into redirect_head's text.
 */
#include "console/api_reply.h"

#include <cstddef>

#include "console/console_run.h"
#include "console/messages.h"
#include "https/http_framing.h"
#include "runtime/api_answer.h"
#include "runtime/messages.h"

namespace console {

namespace {

// The leading blank is there because both cookie lines end in ';' before this text is appended.
const char* const cookie_protection = " Secure; HttpOnly; SameSite=Strict";

std::string refusal(const std::string& response)
{
    return runtime::failure_body(response);
}

// Replaces matches left to right without overlap: "aaa" with from "aa" gives one replacement and a
// trailing "a". from must not be empty, because find would keep returning i and the loop would
// never end; masked calls it only with a non-empty secret.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to)
{
    std::string out;
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = text.find(from, i);
        if (at == std::string::npos)
            break;
        out.append(text, i, at - i).append(to);
        i = at + from.size();
    }
    return out.append(text, i, std::string::npos);
}

// End of the JSON value that starts at i: after its closing quote for a
// string, else at the next ',', '}' or ']'.
std::size_t value_end(const std::string& text, std::size_t i)
{
    // A backslash skips the next character, so in `"a\"b",` the escaped quote does not end the
    // string and the result is the index just past the final quote. A string with no closing quote
    // runs to the end of the text.
    if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return text.size();
    }
    // An unquoted value such as `12}` ends at the delimiter, which stays in the output.
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    return i;
}

std::string mask_member(const std::string& text, const std::string& name)
{
    // The colon must follow the name directly, so `"password" :` is not matched.
    const std::string key = "\"" + name + "\":";
    std::string out;
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = text.find(key, i);
        if (at == std::string::npos)
            break;
        std::size_t start = at + key.size();
        while (start < text.size() && text[start] == ' ')
            ++start;
        // For `{"password": "abc","n":1}` the output keeps `{"password": `, adds the mask in
        // quotes, and then continues from `,"n":1}`.
        out.append(text, i, start - i).append("\"").append(https::credential_mask).append("\"");
        i = value_end(text, start);
    }
    return out.append(text, i, std::string::npos);
}

}  // namespace

const char* const ApiReply::transport_security = "Strict-Transport-Security: max-age=31536000\r\n";

std::string ApiReply::reply_headers()
{
    return transport_security + ConsoleRun::header_line();
}

std::string ApiReply::login_accepted(const std::string& token)
{
    return std::string("{\"success\": true,\"response\": \"") + runtime::msg::operation_done + "\", \"data\":[" + token +
           "]}";
}

std::string ApiReply::login_refused()
{
    return not_done();
}

std::string ApiReply::not_done()
{
    return refusal(runtime::msg::operation_not_done);
}

std::string ApiReply::busy()
{
    return refusal(msg::console_busy);
}

std::string ApiReply::version(const std::string& ver)
{
    return std::string("{\"success\": true,\"response\": \"") + runtime::msg::operation_done +
           "\",\"data\":[{\"version\":\"" + ver + "\"}]}";
}

std::string ApiReply::admin_only()
{
    return refusal(console::msg::admin_only);
}

std::string ApiReply::admin_or_user()
{
    return refusal(console::msg::admin_or_user_only);
}

std::string ApiReply::agent_not_granted()
{
    return refusal(console::msg::agent_denied);
}

std::string ApiReply::agent_only()
{
    return refusal(console::msg::agent_only);
}

std::string ApiReply::other_agent()
{
    return refusal(console::msg::own_tasks_only);
}

std::string ApiReply::session_cookie(const std::string& token)
{
    // 604800 seconds is seven days.
    return "Set-Cookie: session_id=" + token + "; Path=/; Max-Age=604800;" + cookie_protection +
           "\r\n";
}

std::string ApiReply::cleared_cookie()
{
    return std::string("Set-Cookie: session_id=; Path=/;") + cookie_protection + "\r\n";
}

std::string ApiReply::redirect_head(const std::string& default_www_file)
{
    return "HTTP/1.1 307 OK\r\nRefresh: 0; url=/" + default_www_file + "\r\n" + cleared_cookie() +
           "\r\n";
}

std::string ApiReply::page_redirect_head(const std::string& default_www_file)
{
    const std::string head = redirect_head(default_www_file);
    // The status line "HTTP/1.1 307 OK\r\n" is 17 characters long, so Location is inserted
    // straight after it and before the Refresh line.
    const std::size_t after_status = head.find("\r\n") + 2;
    return head.substr(0, after_status) + "Location: /" + default_www_file + "\r\n" +
           head.substr(after_status);
}

std::string ApiReply::logout_head()
{
    return "HTTP/1.1 200 OK\r\n" + cleared_cookie() + "\r\n";
}

std::string ApiReply::masked(const std::string& text, const std::string& secret)
{
    std::string out = secret.empty() ? text : replace_all(text, secret, https::credential_mask);
    // Runs on text in which the secret is already replaced, one pass per name.
    for (const char* name : {"passphrase", "password", "sessionid"})
        out = mask_member(out, name);
    return out;
}

}  // namespace console
