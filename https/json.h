#pragma once
// JSON text of a settings tree: null, true, false and numbers unquoted,
// empty member values as null. An empty tree gives "".

#include <string>

#include <boost/property_tree/ptree.hpp>

std::string ptree_to_json(const boost::property_tree::ptree& tree);
