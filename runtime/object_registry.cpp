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

}  // namespace runtime
