#pragma once
// Settings of one process: command line first, then the INI file for keys
// still unset, then the program's defaults. A key holding "" counts as unset.

#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "runtime/logger.h"
#include "runtime/number_text.h"
#include "runtime/object_registry.h"

namespace runtime {

class Config {
public:
    explicit Config(const std::string& configfile);
    virtual ~Config();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Program-specific: fills settings from argv. 1 = go on, -1 = unusable.
    virtual int parse_command_line(int argc, char** argv);
    // Program-specific: fills unset keys with defaults. 0 = go on, -1 = stop.
    virtual int apply_defaults();

    // Merges the INI file named by "configfile" into unset keys.
    // 0 when merged or when there is no regular file; -1 after an error.
    int read_config();

    // True when key exists and holds a non-empty text.
    bool is_set(const std::string& key) const;
    // Puts value under key when the key is unset.
    void fill(const std::string& key, const std::string& value);
    // Text of key, or fallback when missing.
    std::string get(const std::string& key, const std::string& fallback = "") const;
    // Number held by key, or fallback when the key is unset. Throws
    // std::invalid_argument ("setting KEY is not a number: TEXT") when the
    // text is not a whole decimal number of T's range (see parse_number).
    template <class T>
    T number(const std::string& key, T fallback) const
    {
        const std::string text = get(key);
        if (text.empty())
            return fallback;
        T value{};
        if (!parse_number(text, &value))
            throw std::invalid_argument("setting " + key + " is not a number: " + text);
        return value;
    }

    boost::property_tree::ptree settings;
    ObjectRegistry registry;
    Logger logger;
};

// The process's Config, for code outside main's call chain (signal
// handling, service callbacks). Set by main right after construction.
extern Config* g_config;

}  // namespace runtime
