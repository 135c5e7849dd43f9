#pragma once
// The JSON text of a settings tree made the long way, as the reference for
// runtime::ptree_to_json: the settings-tree library's own writer, then a
// quoted member value that spells null, true, false or a JSON number loses
// its quotes, then an empty member value becomes null.

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

namespace jsonref {

inline std::string written_by_library(const boost::property_tree::ptree& tree)
{
    if (tree.empty())
        return "";
    std::ostringstream out;
    bool array = true;
    for (const auto& child : tree)
        array = array && child.first.empty();
    if (array) {
        // The library writes a top-level array as an object: it is written
        // as the one member of an object and taken out again.
        boost::property_tree::ptree holder;
        holder.push_back({"v", tree});
        const std::string whole = written_by_library(holder);
        return whole.substr(5, whole.size() - 5 - 2) + "\n";
    }
    boost::property_tree::write_json(out, tree, false);
    static const boost::regex unquote(
        "\\:\\s*\"(null|true|false|(-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?))\"");
    static const boost::regex empty("\\:\"\"");
    return boost::regex_replace(boost::regex_replace(out.str(), unquote, ":$1"), empty, "\\:null");
}

// Settings trees drawn at random: leaves of up to three pieces, arrays and
// objects (keys drawn the same way; an empty one becomes empty_key) down to
// depth 4.
class RandomTrees {
public:
    RandomTrees(unsigned seed, std::vector<std::string> pieces, std::string empty_key = "")
        : random_(seed), pieces_(std::move(pieces)), empty_key_(std::move(empty_key))
    {
    }

    std::string text()
    {
        std::string t;
        for (int n = static_cast<int>(random_() % 3); n >= 0; --n)
            t += pieces_[random_() % pieces_.size()];
        return t;
    }

    boost::property_tree::ptree tree(int depth)
    {
        boost::property_tree::ptree node;
        const int kind = depth > 3 ? 0 : static_cast<int>(random_() % 3);
        if (kind == 0) {
            node.data() = text();
            return node;
        }
        for (int n = static_cast<int>(random_() % 4); n > 0; --n) {
            std::string key = kind == 1 ? "" : text();
            if (kind == 2 && key.empty())
                key = empty_key_;
            node.push_back(boost::property_tree::ptree::value_type(key, tree(depth + 1)));
        }
        return node;
    }

    std::mt19937& random() { return random_; }

private:
    std::mt19937 random_;
    std::vector<std::string> pieces_;
    std::string empty_key_;
};

}  // namespace jsonref
