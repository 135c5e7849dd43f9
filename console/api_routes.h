#pragma once
// The repository-backed routes of the console API: the lists, agents, users
// and QCFs, each with its role and grant checks. Every route returns the JSON
// text of its answer. Values from the request reach the repository only as
// parameters of the request tree, which the repository binds.

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "console/api_caller.h"

namespace https { class HttpMessage; }

namespace console {

class Repo;

class ApiRoutes {
public:
    using ptree = boost::property_tree::ptree;

    ApiRoutes(Repo& repo, const https::HttpMessage& request, const ApiCaller& caller);

    // "list-agents", "list-users", "list-qcfs", or "list-agents-by-role"
    // with the form field "role".
    std::string list(const std::string& action);
    std::string agent();
    std::string user();
    // True once user() has changed a stored password.
    bool password_changed() const { return password_changed_; }
    std::string active_user();
    std::string qcf();

    // A request tree with "action" and every form field under "par." (each
    // field name taken as one key, never as a path).
    ptree form_request(const std::string& action) const;
    // True when the repository grants agent_id to the caller.
    bool granted(const std::string& agent_id);

private:
    // Both agents of the QCF qcfid granted to the caller; false when the
    // QCF cannot be shown.
    bool qcf_granted(const std::string& qcfid);
    ptree execute(const ptree& request);

    Repo& repo_;
    const https::HttpMessage& request_;
    const ApiCaller& caller_;
    bool password_changed_ = false;
};

}  // namespace console
