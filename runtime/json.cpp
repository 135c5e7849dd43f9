#include "runtime/json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

namespace runtime {

namespace {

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

bool is_array(const boost::property_tree::ptree& tree)
{
    for (const auto& child : tree) {
        if (!child.first.empty())
            return false;
    }
    return true;
}

// The text of value as the one member of a wrapping object, unwrapped:
// the writer's own rules for members apply to it.
std::string as_member_value(const boost::property_tree::ptree& value)
{
    static const std::string key = "v";
    boost::property_tree::ptree holder;
    holder.push_back({key, value});
    const std::string text = ptree_to_json(holder);
    const std::size_t head = 2 + key.size() + 2;   // {"v":
    const std::size_t tail = 2;                    // }\n
    return text.substr(head, text.size() - head - tail);
}

}  // namespace

std::string json_value_text(const boost::property_tree::ptree& tree)
{
    if (tree.empty() && tree.data().empty())
        return "null";
    return as_member_value(tree);
}

std::string ptree_to_json(const boost::property_tree::ptree& tree)
{
    if (tree.empty())
        return "";
    // The writer would make a top-level array an object with empty keys.
    if (is_array(tree))
        return as_member_value(tree) + "\n";
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    // A quoted member value that spells null, true, false or a JSON number
    // loses its quotes. Forms that are not valid JSON numbers (".5", "-.5",
    // "007") keep them, so the answer is always valid JSON.
    static const char* literal =
        "\\:\\s*\"(null|true|false|(-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?))\"";
    const boost::regex unquote(literal);
    std::string text = boost::regex_replace(out.str(), unquote, ":$1");
    const boost::regex empty("\\:\"\"");
    return boost::regex_replace(text, empty, "\\:null");
}

bool read_json_text(std::string_view text, boost::property_tree::ptree* out)
{
    out->clear();
    if (text.empty() || json_depth(text, json_max_depth) > json_max_depth)
        return false;
    try {
        std::istringstream in{std::string(text)};
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        out->swap(tree);
        return true;
    } catch (...) {
        out->clear();
        return false;
    }
}

}  // namespace runtime
