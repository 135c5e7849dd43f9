#pragma once
// The process's limit of open descriptors, which bounds how many connections
// a listener can hold.

#include <cstddef>

namespace transport {

class DescriptorLimit {
public:
    // Descriptors kept out of the connection cap: log files, the database,
    // child pipes, outgoing connections.
    static constexpr std::size_t reserve = 256;
    // The smallest cap in all, whatever the limit.
    static constexpr std::size_t least_cap = 64;

    // Raises the soft limit to the hard one (once per process; later calls
    // only read it) and returns the soft limit then in force.
    static std::size_t raise();

    // The cap on connections in all: configured when it is not 0, else the
    // limit less the reserve; never above what the limit leaves free.
    static std::size_t connection_cap(std::size_t configured, std::size_t limit);
};

}  // namespace transport
