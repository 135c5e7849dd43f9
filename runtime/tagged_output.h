#pragma once
// Tagged output and its parser.
//
// zovctl and zovsmgr write marker lines into their ordinary output: a JSON
// block with the command's structured result, progress blocks and error
// blocks (the TaggedOutput). GuiTagSet holds the six markers, taken from the
// JSON object text of the setting "general.tags". TaskOutput turns the
// captured output of a child, whole or piece by piece as it arrives (with
// TaggedReader), into a settings tree with, in this order,
// "OUTPUT" (the output byte for byte), "progress" and "errors" (arrays of the
// closed blocks' texts) and "JSON" (the tree read from the JSON blocks).
//
// Keys of "general.tags" are matched byte for byte, and when the object holds
// a key twice, the first value wins. The parser never throws and never
// crashes, whatever the output holds (binary bytes, unterminated blocks,
// markers inside lines, JSON that does not read, JSON nested deeper than
// max_json_depth, which counts as JSON that does not read).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "runtime/json.h"

namespace runtime {

struct GuiTagSet {
    std::string start_json;
    std::string end_json;
    std::string start_progress;
    std::string end_progress;
    std::string start_error;
    std::string end_error;

    // The markers that the agent's default of "general.tags" gives.
    static GuiTagSet defaults();
    // The markers used for keys missing from "general.tags".
    static GuiTagSet fallbacks();
    // The default text of "general.tags": one blank, the
    // object, one blank, with twelve blanks after each comma.
    static std::string default_tags_text();

    // Reads tags (the JSON object text of "general.tags"). Returns false, and
    // leaves *out with six empty markers, when tags is not JSON. Otherwise
    // each marker is the value under its key, or its fallback when the key
    // is missing.
    static bool from_tags(const std::string& tags, GuiTagSet* out);
};

class TaggedReader;

// What the unfinished last line of an output (the bytes after its last line
// break) adds to its parse when the output ends there: a closed progress or
// error block, with that block's text.
struct OutputEnding {
    bool progress_closed = false;
    bool error_closed = false;
    std::string block_text;
};

class TaskOutput {
public:
    // JSON text deeper than this (arrays and objects inside each other) is
    // not handed to the recursive JSON reader; "JSON" is then empty.
    static constexpr std::size_t max_json_depth = json_max_depth;

    // tags: the JSON object text of "general.tags". When it is not JSON,
    // writes runtime::msg::tag_error and a newline on standard error; all six markers
    // stay empty. Never throws for bad text.
    explicit TaskOutput(const std::string& tags);
    ~TaskOutput();
    TaskOutput(const TaskOutput&) = delete;
    TaskOutput& operator=(const TaskOutput&) = delete;

    // Replaces the result with the parse of output (the child's whole output
    // so far). Never throws. A later add() continues after output.
    void parse(std::string output);

    // Reads more: the output that follows what parse() and add() have read
    // so far. Only the new bytes are parsed, and the result is the one that
    // parse() gives for all of them. Never throws. One reader at a time.
    void add(std::string_view more);

    // Whether the result's "OUTPUT" holds the text that add() reads (true
    // unless set otherwise before the first add): a reader that never reports
    // "OUTPUT" keeps no copy of the output.
    void keep_output(bool keep);

    // The last line outside every block that holds more than blanks,
    // trimmed and cut at TaggedReader's limit ("" when there is none, or
    // after take()). Called by the one reader, like add().
    std::string last_loose_line() const;

    // A copy of the latest result (empty before the first parse or add).
    boost::property_tree::ptree snapshot() const;

    // The same without "OUTPUT": what a live report of the task carries.
    boost::property_tree::ptree blocks() const;

    // The latest result moved out, for its last use (the parse of an empty
    // output when nothing was read); the object is then as before the first
    // parse or add.
    boost::property_tree::ptree take();

    // Stores a result that take() gave, unchanged, for a later take(): for
    // a last use that failed. Only once the whole output has been read.
    void give_back(boost::property_tree::ptree result);

    // The parse of output with the given markers, as parse() stores it.
    // Never throws for bad input (only std::bad_alloc can escape).
    static boost::property_tree::ptree build(std::string output, const GuiTagSet& tags);

    const GuiTagSet& tags() const { return tags_; }

private:
    // Guards result_ and ending_; the reading itself runs outside it.
    mutable std::mutex lock_;
    boost::property_tree::ptree result_;
    OutputEnding ending_;   // what the unfinished last line adds
    std::unique_ptr<TaggedReader> reader_;
    uint64_t json_read_ = 0;   // the reader's JSON version in result_
    bool keep_output_ = true;
    GuiTagSet tags_;
};

}  // namespace runtime
