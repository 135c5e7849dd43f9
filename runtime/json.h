#pragma once
// JSON text of settings trees, and the rules of its writer, in one place
// for every writer of this system: a member value that spells null, true,
// false or a JSON number is written without quotes, an empty member value
// (an empty leaf, or a node without children) as null, and everything else
// as a string escaped as the settings-tree library escapes it; array
// elements are always strings. An empty tree gives "".

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace runtime {

// A tree whose children all have empty keys is an array, at the top level
// too. Ends with a line end. A node that holds both a value and children
// raises the settings-tree library's json_parser_error.
std::string ptree_to_json(const boost::property_tree::ptree& tree);

// True for a member value written without quotes: null, true, false, or a
// JSON number as a whole (so "007", ".5" and "1." keep their quotes).
bool json_bare(std::string_view text);
// Appends a leaf's text as the writer writes it: as a member value (member
// true) bare or null when json_bare or empty, else quoted and escaped.
void append_json_leaf(std::string& out, std::string_view text, bool member);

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
