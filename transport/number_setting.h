#pragma once
// A whole-number setting of the settings tree.

#include <cstdint>

class Config;

// The setting key as a number: unset gives fallback, anything but decimal
// digits is an error (std::invalid_argument naming the key).
uint64_t number_setting(const Config& config, const char* key, uint64_t fallback);
