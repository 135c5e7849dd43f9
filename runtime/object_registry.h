#pragma once
// Named, borrowed pointers that main hands to the server side.

#include <map>
#include <string>

namespace runtime {

class ObjectRegistry {
public:
    // Keeps the first pointer stored under a name; later inserts are ignored.
    void insert(const std::string& name, void* object);

    // The pointer stored under name; throws std::out_of_range when absent.
    void* lookup(const std::string& name) const;

    // The pointer stored under name; nullptr when absent.
    void* find(const std::string& name) const;

    template <class T>
    T* find(const std::string& name) const { return static_cast<T*>(find(name)); }

    template <class T>
    T* get(const std::string& name) const { return static_cast<T*>(lookup(name)); }

private:
    std::map<std::string, void*> objects_;
};

}  // namespace runtime
