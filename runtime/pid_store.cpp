#include "runtime/pid_store.h"

#include <cstring>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace runtime {

namespace ipc = boost::interprocess;

void PidStore::create(const std::string& name)
{
    ipc::shared_memory_object object(ipc::create_only, name.c_str(), ipc::read_write);
    object.truncate(size);
}

void PidStore::store_pid(const std::string& name, uint32_t pid)
{
    ipc::shared_memory_object object(ipc::open_only, name.c_str(), ipc::read_write);
    // A creator that died between create and truncate leaves an empty
    // object; writing through a mapping past its end would fault.
    ipc::offset_t length = 0;
    if (!object.get_size(length) || length < static_cast<ipc::offset_t>(size))
        object.truncate(size);
    ipc::mapped_region region(object, ipc::read_write, 0, size);
    std::memcpy(region.get_address(), &pid, size);
}

uint32_t PidStore::read_pid(const std::string& name)
{
    ipc::shared_memory_object object(ipc::open_only, name.c_str(), ipc::read_only);
    // An object cut short by someone else would make the mapping read past
    // its end; refuse it instead.
    ipc::offset_t length = 0;
    if (!object.get_size(length) || length < static_cast<ipc::offset_t>(size))
        throw ipc::interprocess_exception("pid store object is too small");
    ipc::mapped_region region(object, ipc::read_only, 0, size);
    uint32_t pid = 0;
    std::memcpy(&pid, region.get_address(), size);
    return pid;
}

bool PidStore::remove(const std::string& name) noexcept
{
    try {
        return ipc::shared_memory_object::remove(name.c_str());
    } catch (...) {
        return false;
    }
}

bool PidStore::is_already_exists(const std::exception& error) noexcept
{
    const auto* ipc_error = dynamic_cast<const ipc::interprocess_exception*>(&error);
    return ipc_error && ipc_error->get_error_code() == ipc::already_exists_error;
}

}  // namespace runtime
