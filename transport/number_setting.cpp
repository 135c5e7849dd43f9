/*
 * Parses a setting as unsigned decimal; empty text gives the fallback.
 */
#include "transport/number_setting.h"

#include <stdexcept>
#include <string>

#include "runtime/config.h"

uint64_t number_setting(const Config& config, const char* key, uint64_t fallback)
{
    const std::string text = config.get(key);
    if (text.empty())
        return fallback;
    uint64_t n = 0;
    for (char c : text) {
        // Refusing n above (UINT64_MAX - 9) / 10 keeps n * 10 + digit from wrapping.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
            throw std::invalid_argument(std::string("setting ") + key + " is not a number: " + text);
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}
