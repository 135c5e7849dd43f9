/*
 * Checks local accounts against the passwd database and PAM, and resolves what a process needs to
 * run as one. Both checks first reduce the account text to a local user with user_of, then look it
 * up with getpwnam_r. password_accepted runs a PAM transaction whose callback answers prompts from
 * the password; resolve copies ids, home and shell and collects the groups.
 */
#include "smgr/account_check.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>

namespace smgr {

namespace {

constexpr const char* pam_service = "zovsmgr";

// Answers every hidden prompt with the password and every other one with "".
int answer_prompts(int count, const pam_message** messages, pam_response** replies, void* data)
{
    if (count <= 0)
        return PAM_CONV_ERR;
    // The replies are PAM's to free once handed over; until then they are
    // freed here, texts first.
    const auto free_replies = [count](pam_response* list) {
        for (int i = 0; i < count; ++i)
            std::free(list[i].resp);
        std::free(list);
    };
    // Owning the array until release means every early return frees it with the replies copied so
    // far.
    std::unique_ptr<pam_response, decltype(free_replies)> out(
        static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response))), free_replies);
    if (!out)
        return PAM_BUF_ERR;
    const auto* password = static_cast<const std::string*>(data);
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        // Other styles, such as error or info messages, keep the null reply calloc left.
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            const char* text = style == PAM_PROMPT_ECHO_OFF ? password->c_str() : "";
            out.get()[i].resp = ::strdup(text);
            if (!out.get()[i].resp)
                return PAM_BUF_ERR;
        }
    }
    *replies = out.release();
    return PAM_SUCCESS;
}

bool passwd_entry(const std::string& user, passwd* entry, std::vector<char>* buffer)
{
    passwd* found = nullptr;
    buffer->assign(16384, '\0');
    // An empty user, as user_of gives for a foreign domain, fails without a lookup; an unknown
    // user leaves found null, and an entry too big for the buffer fails the call.
    return !user.empty() && ::getpwnam_r(user.c_str(), entry, buffer->data(), buffer->size(), &found) == 0 &&
           found != nullptr;
}

}  // namespace

std::string AccountCheck::user_of(const std::string& account)
{
    // Examples: "bob", ".\bob" and "\bob" all give "bob", while "HOST\bob" gives "".
    const std::size_t slash = account.find('\\');
    if (slash == std::string::npos)
        return account;
    const std::string domain = account.substr(0, slash);
    if (!domain.empty() && domain != ".")
        return "";
    return account.substr(slash + 1);
}

bool AccountCheck::password_accepted(const std::string& account, const std::string& password)
{
    const std::string user = user_of(account);
    passwd entry;
    std::vector<char> buffer;
    if (!passwd_entry(user, &entry, &buffer) || password.empty())
        return false;
    pam_conv conversation{answer_prompts, const_cast<std::string*>(&password)};
    pam_handle_t* handle = nullptr;
    if (::pam_start(pam_service, user.c_str(), &conversation, &handle) != PAM_SUCCESS)
        return false;
    int result = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS)
        result = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, result);
    return result == PAM_SUCCESS;
}

bool AccountCheck::resolve(const std::string& account, Identity* out)
{
    passwd entry;
    std::vector<char> buffer;
    if (!passwd_entry(user_of(account), &entry, &buffer))
        return false;
    Identity id;
    id.user = entry.pw_name;
    id.uid = entry.pw_uid;
    id.gid = entry.pw_gid;
    id.home = entry.pw_dir ? entry.pw_dir : "/";
    id.shell = entry.pw_shell ? entry.pw_shell : "/bin/sh";
    int count = 32;
    id.groups.resize(static_cast<std::size_t>(count));
    // getgrouplist returns -1 when the array is short and sets count to the number needed: with 40
    // groups, 32 fails, count becomes 40, and the retry fits.
    while (::getgrouplist(entry.pw_name, entry.pw_gid, id.groups.data(), &count) < 0) {
        // A count that did not grow promises no progress, so the loop ends here instead of
        // retrying forever.
        if (count <= static_cast<int>(id.groups.size()))
            return false;
        id.groups.resize(static_cast<std::size_t>(count));
    }
    id.groups.resize(static_cast<std::size_t>(count));
    *out = std::move(id);
    return true;
}

}  // namespace smgr
