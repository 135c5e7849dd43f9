/*
 * Keeps each service's registration as a JSON file in the registry folder, named after the
 * service. create serializes a ServiceRecord with record_text and writes it through AtomicFile,
 * whose refusal of an existing file becomes EEXIST. open reads the file back, taking a missing
 * field as empty and a missing name from the file name. remove unlinks the file and syncs the
 * folder. The path is simply the folder and the name joined with '/', and the name is not checked
 * here.
 */
#include "smgr/service_registry.h"

#include <cerrno>
#include <sstream>
#include <utility>

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>

#include "runtime/errno_error.h"
#include "runtime/json.h"
#include "runtime/read_whole_file.h"
#include "smgr/atomic_file.h"
#include "smgr/messages.h"
#include "smgr/service_error.h"

namespace pt = boost::property_tree;

namespace smgr {

namespace {

// The most that is read of a registration.
constexpr std::size_t max_registration = 64 * 1024;

std::string record_text(const ServiceRecord& record)
{
    pt::ptree tree;
    tree.put("name", record.name);
    tree.put("display_name", record.display_name);
    tree.put("description", record.description);
    pt::ptree command;
    // Each command word becomes a child with an empty key, which write_json writes as a JSON array
    // of strings.
    for (const std::string& word : record.command)
        command.push_back({"", pt::ptree(word)});
    tree.add_child("command", command);
    tree.put("account", record.account);
    std::ostringstream out;
    pt::write_json(out, tree);
    return out.str();
}

}  // namespace

ServiceRegistry::ServiceRegistry(std::string folder) : folder_(std::move(folder)) {}

std::string ServiceRegistry::file(const std::string& name) const
{
    return folder_ + "/" + name;
}

void ServiceRegistry::create(const ServiceRecord& record) const
{
    AtomicFile::make_folder(folder_);
    if (!AtomicFile::create(file(record.name), record_text(record), 0644))
        throw ServiceError(EEXIST, msg::service_exists);
}

ServiceRecord ServiceRegistry::open(const std::string& name) const
{
    const std::string path = file(name);
    // The missing file is checked first, so an unregistered service gets ENOENT instead of the EIO
    // of an unreadable registration.
    if (::access(path.c_str(), F_OK) != 0)
        throw ServiceError(ENOENT, msg::service_missing);
    pt::ptree tree;
    // Text that does not parse as JSON gives EIO naming the file.
    if (!runtime::read_json_text(runtime::read_whole_file(path, max_registration), &tree))
        throw ServiceError(EIO, msg::registration_unreadable + path);
    ServiceRecord record;
    record.name = tree.get<std::string>("name", name);
    record.display_name = tree.get<std::string>("display_name", "");
    record.description = tree.get<std::string>("description", "");
    record.account = tree.get<std::string>("account", "");
    if (const auto command = tree.get_child_optional("command")) {
        for (const auto& word : *command)
            record.command.push_back(word.second.data());
    }
    // A registration with no command words has no program to run, so it is refused instead of
    // being returned.
    if (record.command.empty())
        throw ServiceError(EIO, msg::registration_without_program + path);
    return record;
}

void ServiceRegistry::remove(const std::string& name) const
{
    const std::string path = file(name);
    if (::unlink(path.c_str()) != 0)
        throw ServiceError(runtime::errno_error(msg::cannot_remove + path));
    // Syncing the folder after the unlink makes the removal durable before remove returns.
    AtomicFile::sync_folder(folder_);
}

}  // namespace smgr
