/*
 * Builds the console's requests on an HttpsClient. send adds a Host header, an optional session
 * cookie, gzip acceptance, and a form content type for POST; get and post both go through it.
 * login posts the credentials and cuts the token out of the reply's Set-Cookie.
 */
#include "tests/testkit/console_client.h"

namespace testkit {

ConsoleClient::ConsoleClient(unsigned short port, const std::string& ca_file)
    : client_(port, ca_file)
{
}

HttpReply ConsoleClient::send(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& token, bool gzip) const
{
    Fields headers = {{"Host", "127.0.0.1"}};
    if (!token.empty())
        headers.emplace_back("Cookie", "session_id=" + token);
    if (gzip)
        headers.emplace_back("Accept-Encoding", "gzip, deflate");
    if (method == "POST")
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return client_.request(method, path, headers, body);
}

HttpReply ConsoleClient::get(const std::string& path, const std::string& token, bool gzip) const
{
    return send("GET", path, "", token, gzip);
}

HttpReply ConsoleClient::post(const std::string& path, const Fields& fields,
                              const std::string& token, bool gzip) const
{
    return send("POST", path, form_body(fields), token, gzip);
}

HttpReply ConsoleClient::send_raw(const std::string& raw) const
{
    return client_.exchange(raw);
}

std::string ConsoleClient::login(const std::string& login, const std::string& password) const
{
    const HttpReply reply = post("/api/login", {{"login", login}, {"password", password}});
    // A reply that is not JSON yields an empty tree, so "success" falls back to "" and the login
    // counts as refused.
    if (reply.json().get<std::string>("success", "") != "true")
        return "";
    const std::string cookie = reply.header("Set-Cookie");
    const std::string prefix = "session_id=";
    if (cookie.compare(0, prefix.size(), prefix) != 0)
        return "";
    // The token runs from after the prefix to the first ';', or to the end when there is none,
    // since npos minus the prefix size still exceeds the length; for example, "session_id=ab12;
    // Path=/" gives "ab12".
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

}  // namespace testkit
