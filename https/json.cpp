#include "https/json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

std::string ptree_to_json(const boost::property_tree::ptree& tree)
{
    if (tree.empty())
        return "";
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
