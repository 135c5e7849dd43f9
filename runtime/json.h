#pragma once
// JSON text of a settings tree: null, true, false and numbers unquoted,
// empty member values as null. An empty tree gives "".

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace runtime {

// A tree whose children all have empty keys is an array, at the top level
// too.
std::string ptree_to_json(const boost::property_tree::ptree& tree);

// One JSON value for any tree, without a line end: an object or array as
// ptree_to_json writes it, a leaf as a member value is written, and a tree
// with neither children nor value as null.
std::string json_value_text(const boost::property_tree::ptree& tree);

// Deepest nesting of arrays and objects that read_json_text accepts. The
// tree reader recurses once per level, so deeper text from a peer could
// exhaust the stack.
constexpr std::size_t json_max_depth = 512;

// Reads JSON text into *out. False, with *out emptied, when the text is
// empty, is not JSON, or nests deeper than json_max_depth.
bool read_json_text(std::string_view text, boost::property_tree::ptree* out);

}  // namespace runtime
