/*
 * Stores borrowed pointers by name in one map: insert keeps the first pointer per name, lookup
 * throws when absent, and find returns nullptr instead.
 */
#include "runtime/object_registry.h"

namespace runtime {

void ObjectRegistry::insert(const std::string& name, void* object)
{
    objects_.emplace(name, object);
}

void* ObjectRegistry::lookup(const std::string& name) const
{
    return objects_.at(name);
}

void* ObjectRegistry::find(const std::string& name) const
{
    const auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second;
}

}  // namespace runtime
