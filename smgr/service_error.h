#pragma once
// A failed call of the service layer: code (an errno value) and its text,
// which the commands print as the system's last error.

#include <stdexcept>
#include <string>
#include <system_error>

namespace smgr {

class ServiceError : public std::runtime_error {
public:
    ServiceError(int code, const std::string& text) : std::runtime_error(text), code(code) {}
    explicit ServiceError(const std::system_error& e) : std::runtime_error(e.what()), code(e.code().value()) {}
    int code;
};

}  // namespace smgr
