/*
 * Keeps every setting in one ptree. read_config merges INI keys as section.key only into keys that
 * are unset, so values put earlier by parse_command_line win. fill applies the same rule to
 * defaults.
 */
#include "runtime/config.h"
#include "runtime/messages.h"

#include <iostream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>

namespace runtime {

Config* g_config = nullptr;

Config::Config(const std::string& configfile)
{
    // configfile is stored as a setting so that the command line can replace it before read_config
    // reads it.
    settings.put("configfile", configfile);
}

Config::~Config() = default;

int Config::parse_command_line(int, char**)
{
    // The base version reads nothing from argv and answers 1, go on.
    return 1;
}

int Config::apply_defaults()
{
    return 0;
}

int Config::read_config()
{
    try {
        const std::string path = settings.get<std::string>("configfile");
        // A missing path, or a path that is not a regular file, is not an error.
        if (!boost::filesystem::is_regular_file(boost::filesystem::status(path)))
            return 0;
        boost::property_tree::ptree file;
        boost::property_tree::ini_parser::read_ini(path, file);
        for (const auto& section : file) {
            for (const auto& key : section.second) {
                // Example: repo=/x under [general] becomes the key general.repo.
                const std::string dotted = section.first + "." + key.first;
                // is_set treats "" as unset, so the INI file can fill a key that was given as
                // empty text.
                if (!is_set(dotted))
                    settings.put(dotted, key.second.data());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << msg::config_read_failed << e.what() << "\n";
        return -1;
    }
}

bool Config::is_set(const std::string& key) const
{
    auto value = settings.get_optional<std::string>(key);
    return value && !value->empty();
}

void Config::fill(const std::string& key, const std::string& value)
{
    if (!is_set(key))
        settings.put(key, value);
}

std::string Config::get(const std::string& key, const std::string& fallback) const
{
    // The fallback applies only to a missing key; a key that holds "" returns "".
    return settings.get<std::string>(key, fallback);
}

}  // namespace runtime
