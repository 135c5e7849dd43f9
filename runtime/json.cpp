/*
 * Writes settings trees as JSON text and reads JSON text back into them. Writing walks the whole
 * tree with check_writable first, so a node holding both a value and children throws before any
 * byte is appended. append_node then recurses, choosing array or object per node by its children's
 * keys and handing leaves to append_json_leaf. Reading scans the text with json_depth and refuses
 * it when nesting passes json_max_depth, and only then lets the library parse it.
 */
#include "runtime/json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "runtime/json_string.h"

namespace runtime {

namespace {

// Counts brackets outside strings only, tracking escapes so that \" inside a string does not end
// it, e.g. "[[1]]" gives 2. A closer at depth 0 is ignored, and the scan returns as soon as the
// deepest level passes limit, so the caller only needs to compare the result with limit.
std::size_t json_depth(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

using ptree = boost::property_tree::ptree;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A JSON number as a whole.
bool is_number(std::string_view s)
{
    // Follows the JSON number grammar: an optional minus, then a lone 0 or a run starting 1-9, an
    // optional fraction and an optional exponent, each needing at least one digit. The whole text
    // must be used up, so "-0.5e+3" passes, while "007" stops after its first 0 at i=1 of 3 and
    // fails.
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && s[i] == '-')
        ++i;
    if (i >= n)
        return false;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < n && is_digit(s[i]))
            ++i;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i]))
            return false;
        while (i < n && is_digit(s[i]))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= n || !is_digit(s[i]))
            return false;
        while (i < n && is_digit(s[i]))
            ++i;
    }
    return i == n;
}

bool is_array(const ptree& tree)
{
    // Any child with a key makes the node an object. A node without children would also pass, but
    // append_node only asks about nodes that have children.
    for (const auto& child : tree) {
        if (!child.first.empty())
            return false;
    }
    return true;
}

// The settings-tree library refuses a tree in which a node holds both a
// value and children, before it writes anything; so does this writer.
void check_writable(const ptree& tree)
{
    if (!tree.empty() && !tree.data().empty())
        throw boost::property_tree::json_parser::json_parser_error(
            "ptree contains data that cannot be represented in JSON format", "", 0);
    for (const auto& child : tree)
        check_writable(child.second);
}

// A node as a member value (member) or an array element.
void append_node(std::string& out, const ptree& node, bool member)
{
    // A node without children is written through its value alone, so an empty one at a member
    // position becomes null.
    if (node.empty()) {
        append_json_leaf(out, node.data(), member);
        return;
    }
    const bool array = is_array(node);
    out += array ? '[' : '{';
    bool first = true;
    for (const auto& child : node) {
        if (!first)
            out += ',';
        first = false;
        if (!array) {
            out += '"';
            append_json_escaped(out, child.first, true);
            out += "\":";
        }
        // Array elements go with member false and are therefore always quoted strings; object
        // members go with member true and may be bare.
        append_node(out, child.second, !array);
    }
    out += array ? ']' : '}';
}

}  // namespace

bool json_bare(std::string_view text)
{
    return text == "null" || text == "true" || text == "false" || is_number(text);
}

void append_json_leaf(std::string& out, std::string_view text, bool member)
{
    // For example, as a member "42" gives 42 and "" gives null, while as an array element "42"
    // gives "42".
    if (member && json_bare(text)) {
        out += text;
    } else if (member && text.empty()) {
        out += "null";
    } else {
        out += '"';
        append_json_escaped(out, text, true);
        out += '"';
    }
}

std::string json_value_text(const ptree& tree)
{
    check_writable(tree);
    std::string out;
    append_node(out, tree, true);
    return out;
}

std::string ptree_to_json(const ptree& tree)
{
    // An empty tree gives "" without a line end and is not checked.
    if (tree.empty())
        return "";
    check_writable(tree);
    std::string out;
    append_node(out, tree, true);
    out += '\n';
    return out;
}

bool read_json_text(std::string_view text, boost::property_tree::ptree* out)
{
    out->clear();
    // The depth check runs before the library parses, because the library's reader recurses once
    // per level.
    if (text.empty() || json_depth(text, json_max_depth) > json_max_depth)
        return false;
    try {
        std::istringstream in{std::string(text)};
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        // The result is swapped in only after a full parse, so *out never holds part of a tree; a
        // parse failure is caught and leaves *out empty.
        out->swap(tree);
        return true;
    } catch (...) {
        out->clear();
        return false;
    }
}

}  // namespace runtime
