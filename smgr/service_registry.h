#pragma once
// The registry of services: one file per service in its folder (JSON: name,
// display name, description, the host's executable and arguments, the
// account; never a password), made atomically (see AtomicFile), readable by
// everyone, written only by root.

#include <string>
#include <vector>

namespace smgr {

struct ServiceRecord {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<std::string> command;  // executable, then its arguments
    std::string account;
};

class ServiceRegistry {
public:
    explicit ServiceRegistry(std::string folder);

    // Registers a service. ServiceError EEXIST when the name is taken.
    void create(const ServiceRecord& record) const;
    // The registered service. ServiceError ENOENT when there is none.
    ServiceRecord open(const std::string& name) const;
    // Removes the registration.
    void remove(const std::string& name) const;

    // The registration file of name.
    std::string file(const std::string& name) const;

private:
    std::string folder_;
};

}  // namespace smgr
