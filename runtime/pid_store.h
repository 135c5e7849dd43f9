#pragma once
// The process id of a running daemon, kept in a 4-byte named shared-memory
// object (under /dev/shm) named after the program: "zovserver", "zovagent",
// "zovnet". The object outlives the daemon; only remove deletes it, so a
// daemon that dies any other way leaves it behind. No handle or mapping is
// kept open between calls.

#include <cstdint>
#include <exception>
#include <string>

namespace runtime {

class PidStore {
public:
    // Creates the object (create-only, read-write), 4 bytes holding 0.
    // Throws boost::interprocess::interprocess_exception, with the error code
    // already_exists_error when an object of that name exists.
    static void create(const std::string& name);

    // Writes pid into the existing object; throws when it does not exist.
    static void store_pid(const std::string& name, uint32_t pid);

    // The id in the existing object (opened read-only); throws when it does
    // not exist.
    static uint32_t read_pid(const std::string& name);

    // Deletes the object; false when there was none or it cannot be deleted.
    // Never throws.
    static bool remove(const std::string& name) noexcept;

    // True when create failed only because the object exists already.
    static bool is_already_exists(const std::exception& error) noexcept;

    static constexpr std::size_t size = sizeof(uint32_t);
};

}  // namespace runtime
