#include "runtime/tagged_output.h"


#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

namespace pt = boost::property_tree;

namespace {

struct TagKey {
    const char* key;
    std::string GuiTagSet::*member;
    const char* fallback;
};

// In the order's constructor: JSON, error, progress.
const TagKey tag_keys[] = {
    {"GUI_TAG_START_JSON", &GuiTagSet::start_json, "---START_JSON---"},
    {"GUI_TAG_END_JSON", &GuiTagSet::end_json, "---END_JSON---"},
    {"GUI_TAG_START_ERROR", &GuiTagSet::start_error, "---START_ERROR---"},
    {"GUI_TAG_END_ERROR", &GuiTagSet::end_error, "---END_ERROR---"},
    {"GUI_TAG_START_PROGRESS", &GuiTagSet::start_progress, "---START_PROGRESS---"},
    {"GUI_TAG_END_PROGRESS", &GuiTagSet::end_progress, "---END_PROGRESS---"},
};

// The first child of tree under exactly key (byte for byte), or null.
const pt::ptree* first_child(const pt::ptree& tree, const std::string& key)
{
    for (const auto& kv : tree) {
        if (kv.first == key)
            return &kv.second;
    }
    return nullptr;
}

// Deepest nesting of arrays and objects in text, brackets inside strings not
// counted. Stops counting once limit is passed.
bool starts_with(std::string_view line, const std::string& marker)
{
    return line.size() >= marker.size() && line.compare(0, marker.size(), marker) == 0;
}

// Adds a child with key name and an empty value; returns the child.
pt::ptree& add_child(pt::ptree& tree, const char* name)
{
    return tree.push_back(pt::ptree::value_type(name, pt::ptree()))->second;
}

void add_list(pt::ptree& tree, const char* name, std::vector<std::string>& list)
{
    pt::ptree& array = add_child(tree, name);
    for (std::string& text : list)
        add_child(array, "").data().swap(text);
}

}  // namespace

GuiTagSet GuiTagSet::defaults()
{
    GuiTagSet t;
    for (const TagKey& k : tag_keys)
        t.*k.member = std::string("---") + k.key + "---";
    return t;
}

GuiTagSet GuiTagSet::fallbacks()
{
    GuiTagSet t;
    for (const TagKey& k : tag_keys)
        t.*k.member = k.fallback;
    return t;
}

std::string GuiTagSet::default_tags_text()
{
    std::string text = " {";
    bool first = true;
    for (const TagKey& k : tag_keys) {
        if (!first)
            text += "," + std::string(12, ' ');
        first = false;
        text += std::string("\"") + k.key + "\":\"---" + k.key + "---\"";
    }
    text += "} ";
    return text;
}

bool GuiTagSet::from_tags(const std::string& tags, GuiTagSet* out)
{
    *out = GuiTagSet();
    pt::ptree tree;
    if (!read_json_text(tags, &tree))
        return false;
    GuiTagSet t;
    for (const TagKey& k : tag_keys) {
        const pt::ptree* child = first_child(tree, k.key);
        t.*k.member = child ? child->data() : std::string(k.fallback);
    }
    *out = std::move(t);
    return true;
}

TaskOutput::TaskOutput(const std::string& tags)
{
    bool ok = false;
    try {
        ok = GuiTagSet::from_tags(tags, &tags_);
    } catch (...) {
        tags_ = GuiTagSet();
    }
    if (!ok) {
        std::fputs("TAG ERROR!!!\n", stderr);
        std::fflush(stderr);
    }
}

pt::ptree TaskOutput::build(std::string output, const GuiTagSet& tags)
{
    std::string_view text(output);
    std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos)
        text = text.substr(0, zero);

    bool in_json = false, in_progress = false, in_error = false;
    std::string json_text, progress_text, error_text;
    std::vector<std::string> progress_list, error_list;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, end - pos);
            pos = end + 1;
        }
        if (starts_with(line, tags.start_json)) {
            in_json = true;
        } else if (starts_with(line, tags.end_json)) {
            in_json = false;
        } else if (starts_with(line, tags.start_progress)) {
            in_progress = true;
        } else if (starts_with(line, tags.end_progress)) {
            in_progress = false;
            progress_list.push_back(std::move(progress_text));
            progress_text.clear();
        } else if (starts_with(line, tags.start_error)) {
            in_error = true;
        } else if (starts_with(line, tags.end_error)) {
            in_error = false;
            error_list.push_back(std::move(error_text));
            error_text.clear();
        } else if (in_json) {
            json_text.append(line).push_back('\n');
        } else if (in_progress) {
            progress_text.append(line).push_back('\n');
        } else if (in_error) {
            error_text.append(line).push_back('\n');
        }
    }
    // Blocks still open: their progress and error texts are dropped; the
    // JSON text is read as it is.
    pt::ptree json;
    read_json_text(json_text, &json);

    pt::ptree tree;
    add_child(tree, "OUTPUT").data().swap(output);   // text no longer used
    add_list(tree, "progress", progress_list);
    add_list(tree, "errors", error_list);
    add_child(tree, "JSON").swap(json);
    return tree;
}

void TaskOutput::parse(std::string output)
{
    try {
        pt::ptree tree = build(std::move(output), tags_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            result_.swap(tree);
        }
        // The previous tree is released here, outside the lock.
    } catch (...) {
        // Only an allocation failure gets here; the previous result stays.
    }
}

pt::ptree TaskOutput::snapshot() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return result_;
}

