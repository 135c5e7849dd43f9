/*
 * Reads the six markers from the JSON text of the tags setting and turns a child's tagged output
 * into a property tree with the children OUTPUT, progress, errors and JSON. build() parses a whole
 * output at once. A TaskOutput keeps a TaggedReader between calls: parse() starts over, and add()
 * feeds only the new bytes. Both move closed blocks into result_, and add() reads the JSON text
 * again only when the reader's version has changed. The unfinished last line's share is held apart
 * in ending_ and added to the trees that snapshot(), blocks() and take() hand out. lock_ guards
 * the stored state, while the reading itself runs outside it.
 */
#include "runtime/tagged_output.h"

#include "runtime/messages.h"
#include "runtime/tagged_reader.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

namespace runtime {

namespace pt = boost::property_tree;

namespace {

// Links a key of the tags object to the GuiTagSet member it sets and to the marker used when the
// key is missing; the member pointers let defaults(), fallbacks() and from_tags() loop over all
// six.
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
    // The children are scanned in their stored order, so with a duplicated key the first
    // occurrence is returned.
    for (const auto& kv : tree) {
        if (kv.first == key)
            return &kv.second;
    }
    return nullptr;
}

// Adds a child with key name and an empty value; returns the child.
pt::ptree& add_child(pt::ptree& tree, const char* name)
{
    // push_back keeps insertion order, which fixes the order of the result's children and of array
    // elements.
    return tree.push_back(pt::ptree::value_type(name, pt::ptree()))->second;
}

// Moves the texts of list to the end of array, as elements.
void append_list(pt::ptree& array, std::vector<std::string>& list)
{
    // Swapping moves each text into the tree without copying it; list is left holding empty
    // strings, which take_closed() then clears.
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
        // Each pair reads "GUI_TAG_START_JSON":"---GUI_TAG_START_JSON---", following the table's
        // order.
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
        // Keys of the object other than these six are ignored.
        t.*k.member = child ? child->data() : std::string(k.fallback);
    }
    *out = std::move(t);
    return true;
}

TaskOutput::TaskOutput(const std::string& tags)
{
    bool ok = false;
    try {
        // Any exception from the reading counts as bad text: the markers are reset to empty and ok
        // stays false, so the message below is still written.
        ok = GuiTagSet::from_tags(tags, &tags_);
    } catch (...) {
        tags_ = GuiTagSet();
    }
    if (!ok) {
        std::fprintf(stderr, "%s\n", msg::tag_error);
        std::fflush(stderr);
    }
}

namespace {

// A result with its four children, in order, and nothing in them.
pt::ptree empty_result()
{
    pt::ptree tree;
    for (const char* name : {"OUTPUT", "progress", "errors", "JSON"})
        add_child(tree, name);
    return tree;
}

pt::ptree& member(pt::ptree& tree, const char* name)
{
    // find() gives an ordered-index iterator, and to_iterator() turns it into the sequence
    // iterator whose second is the child; name must be present, which empty_result() ensures.
    return tree.to_iterator(tree.find(name))->second;
}

// Moves the blocks that reader closed into tree's lists.
void take_closed(TaggedReader& reader, pt::ptree& tree)
{
    append_list(member(tree, "progress"), reader.closed_progress);
    append_list(member(tree, "errors"), reader.closed_errors);
    // The lists' texts were swapped out; clearing drops the emptied strings, and the reader goes
    // on collecting into the same lists.
    reader.closed_progress.clear();
    reader.closed_errors.clear();
}

// tree as it reads once the unfinished last line counts as a line.
void add_ending(pt::ptree& tree, const OutputEnding& ending)
{
    // An unfinished last line that is an end marker closes its block only once the output ends
    // there; that block's text becomes one more element.
    if (ending.progress_closed)
        add_child(member(tree, "progress"), "").data() = ending.block_text;
    if (ending.error_closed)
        add_child(member(tree, "errors"), "").data() = ending.block_text;
}

}  // namespace

TaskOutput::~TaskOutput() = default;

pt::ptree TaskOutput::build(std::string output, const GuiTagSet& tags)
{
    TaggedReader reader(tags);
    reader.feed(output);
    pt::ptree tree = empty_result();
    take_closed(reader, tree);
    add_ending(tree, reader.ending());
    read_json_text(reader.json_text(), &member(tree, "JSON"));
    member(tree, "OUTPUT").data().swap(output);   // text no longer used
    return tree;
}

void TaskOutput::parse(std::string output)
{
    try {
        // A fresh reader starts from the output's beginning; it replaces reader_ only after the
        // whole parse has succeeded, so a failure leaves the previous reader and result in place.
        auto reader = std::make_unique<TaggedReader>(tags_);
        reader->feed(output);
        pt::ptree tree = empty_result();
        take_closed(*reader, tree);
        read_json_text(reader->json_text(), &member(tree, "JSON"));
        member(tree, "OUTPUT").data().swap(output);
        OutputEnding ending = reader->ending();
        {
            std::lock_guard<std::mutex> guard(lock_);
            result_.swap(tree);
            ending_ = std::move(ending);
            // json_read_ now matches the version just read, so a following add() reads the JSON
            // again only after the JSON text has changed.
            json_read_ = reader->json_version();
            reader_ = std::move(reader);
        }
        // The previous tree is released here, outside the lock.
    } catch (...) {
        // Only an allocation failure gets here; the previous result stays.
    }
}

void TaskOutput::add(std::string_view more)
{
    try {
        // An add() without an earlier parse(), or after take(), starts a reader on these first
        // bytes.
        if (!reader_)
            reader_ = std::make_unique<TaggedReader>(tags_);
        reader_->feed(more);
        pt::ptree json;
        // Comparing versions skips the JSON reading when the new bytes left the JSON text
        // unchanged; the reading happens before the lock is taken.
        const bool json_changed = reader_->json_version() != json_read_;
        if (json_changed)
            read_json_text(reader_->json_text(), &json);
        OutputEnding ending = reader_->ending();

        std::lock_guard<std::mutex> guard(lock_);
        // The first add() after construction or take() finds no result and starts from the four
        // empty children.
        if (result_.empty())
            result_ = empty_result();
        // With keep_output off, OUTPUT stays empty.
        if (keep_output_)
            member(result_, "OUTPUT").data().append(more);
        take_closed(*reader_, result_);
        if (json_changed) {
            member(result_, "JSON").swap(json);
            json_read_ = reader_->json_version();
        }
        ending_ = std::move(ending);
    } catch (...) {
        // Only an allocation failure gets here.
    }
}

std::string TaskOutput::last_loose_line() const
{
    // No lock is taken: reader_ is used by the reading caller only, and after take() it is null,
    // which gives the empty string.
    return reader_ ? reader_->last_loose_line() : std::string();
}

void TaskOutput::keep_output(bool keep)
{
    std::lock_guard<std::mutex> guard(lock_);
    keep_output_ = keep;
}

pt::ptree TaskOutput::snapshot() const
{
    std::lock_guard<std::mutex> guard(lock_);
    pt::ptree copy = result_;
    // An empty result means nothing has been read yet; it stays empty instead of gaining an
    // ending.
    if (!copy.empty())
        add_ending(copy, ending_);
    return copy;
}

pt::ptree TaskOutput::blocks() const
{
    std::lock_guard<std::mutex> guard(lock_);
    pt::ptree copy;
    if (result_.empty())
        return copy;
    for (const auto& child : result_) {
        // Every child but OUTPUT is copied, so a live report never copies the output text.
        if (child.first != "OUTPUT")
            copy.push_back(child);
    }
    add_ending(copy, ending_);
    return copy;
}

pt::ptree TaskOutput::take()
{
    pt::ptree tree;
    std::unique_ptr<TaggedReader> reader;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Moving result_ out leaves it empty, so a later snapshot() sees nothing until the next
        // parse() or add().
        tree.swap(result_);
        if (tree.empty())
            tree = empty_result();   // nothing read: the parse of no output
        else
            add_ending(tree, ending_);
        ending_ = OutputEnding();
        json_read_ = 0;
        // The reader is swapped into a local, so it is destroyed after the lock has been released.
        reader.swap(reader_);
    }
    return tree;
}

void TaskOutput::give_back(pt::ptree result)
{
    std::lock_guard<std::mutex> guard(lock_);
    result_.swap(result);
    ending_ = OutputEnding();   // take() counted it in already
}

}  // namespace runtime
