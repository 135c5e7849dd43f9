#pragma once
// Content types of static files, from the settings subtree "mime".

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace https {

// The value of the first child of mime, in stored order, whose key with "."
// put in front equals ext exactly (case matters); "" when none does.
std::string mime_type(const boost::property_tree::ptree& mime, const std::string& ext);

}  // namespace https
