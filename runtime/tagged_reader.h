#pragma once
// TaggedReader: reads tagged output piece by piece, in the pieces the child's
// output arrives in, with the same outcome as reading the whole text at once
// (see TaskOutput): each byte is looked at once, so a long output costs what
// its new bytes cost, not what everything before them costs again.
//
// A line's kind (one of the six markers, or a text line) is known once the
// line has ended or holds as many bytes as the longest marker; only those
// first bytes are kept while the kind is open. A text line then goes straight
// to the text it belongs to (the JSON text, the open progress or error block)
// or is dropped. The scan stops at the first zero byte; the line before it
// counts as the last line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tagged_output.h"

namespace runtime {

class TaggedReader {
public:
    explicit TaggedReader(GuiTagSet tags);

    // Reads more of the output.
    void feed(std::string_view more);

    // Blocks closed since these were last emptied, in closing order. The
    // owner moves them out after each feed.
    std::vector<std::string> closed_progress;
    std::vector<std::string> closed_errors;

    // What the unfinished last line would add if the output ended here.
    OutputEnding ending() const;

    // The JSON text as it reads if the output ended here; `version` changes
    // whenever that text may have changed.
    std::string json_text() const;
    uint64_t json_version() const { return json_version_; }

    // The last line outside every block that holds more than blanks (the
    // unfinished last line included), trimmed, at most max_loose_line bytes:
    // what a tool that fails without an error block last said.
    std::string last_loose_line() const;
    static constexpr std::size_t max_loose_line = 1000;

private:
    enum class Kind { open, marker, json, progress, error, other };
    enum Marker { start_json, end_json, start_progress, end_progress, start_error, end_error, none };

    // The marker line begins with, in the fixed order of the tests.
    Marker marker_of(std::string_view line) const;
    // The kind of a text line under the current blocks.
    Kind text_kind() const;
    void decide(std::string_view line);
    void append_text(std::string_view bytes);
    void end_line();
    // The current line outside every block has ended.
    void settle_loose();

    GuiTagSet tags_;
    std::size_t decisive_ = 0;   // length of the longest marker

    bool in_json_ = false, in_progress_ = false, in_error_ = false;
    std::string json_, progress_, error_;
    uint64_t json_version_ = 0;
    std::string loose_;        // the current line outside every block, cut at max_loose_line
    std::string last_loose_;   // the last such line that held more than blanks, trimmed

    Kind kind_ = Kind::open;   // of the current line
    std::string head_;         // its first bytes while its kind is open
    bool line_started_ = false;
    bool stopped_ = false;     // a zero byte was read
};

}  // namespace runtime
