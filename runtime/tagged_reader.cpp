/*
 * Splits output into lines and sorts each line's bytes into the JSON text, the open progress or
 * error block, or the loose text outside blocks, while tracking which blocks are open. feed()
 * takes the bytes in pieces of any size. The start of each line is held in head_ until it is as
 * long as the longest marker or the line ends; decide() then tells whether it is a marker, and the
 * rest of the line goes straight to append_text() according to kind_. end_line() finishes each
 * line, and a zero byte ends the reading. ending(), json_text() and last_loose_line() answer as if
 * the unfinished last line were complete, without changing the state.
 */
#include "runtime/tagged_reader.h"

#include <algorithm>
#include <utility>

namespace runtime {

namespace {

bool starts_with(std::string_view line, const std::string& marker)
{
    // An empty marker starts every line.
    return line.size() >= marker.size() && line.compare(0, marker.size(), marker) == 0;
}

// text without the blanks (and a carriage return) at either end.
std::string trimmed(std::string_view text)
{
    // Carriage return counts as a blank, so a line ending in CR LF trims like one ending in LF.
    const char* const blanks = " \t\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::string();
    // For "  ab \r", first is 2 and the last non-blank is at 3, giving "ab".
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

TaggedReader::TaggedReader(GuiTagSet tags) : tags_(std::move(tags))
{
    // decisive_ is the longest marker's length: once a line's head has that many bytes, whether
    // the line begins with a marker is settled.
    for (const std::string* m : {&tags_.start_json, &tags_.end_json, &tags_.start_progress,
                                 &tags_.end_progress, &tags_.start_error, &tags_.end_error})
        decisive_ = std::max(decisive_, m->size());
}

TaggedReader::Marker TaggedReader::marker_of(std::string_view line) const
{
    // Markers are tried in this order, so a line that begins with two of them counts as the
    // earlier one here.
    if (starts_with(line, tags_.start_json))
        return start_json;
    if (starts_with(line, tags_.end_json))
        return end_json;
    if (starts_with(line, tags_.start_progress))
        return start_progress;
    if (starts_with(line, tags_.end_progress))
        return end_progress;
    if (starts_with(line, tags_.start_error))
        return start_error;
    if (starts_with(line, tags_.end_error))
        return end_error;
    return none;
}

TaggedReader::Kind TaggedReader::text_kind() const
{
    if (in_json_)
        return Kind::json;
    if (in_progress_)
        return Kind::progress;
    if (in_error_)
        return Kind::error;
    return Kind::other;
}

void TaggedReader::decide(std::string_view line)
{
    if (in_json_)
        ++json_version_;   // the unfinished line's share of the JSON text is settled
    switch (marker_of(line)) {
    case start_json:
        in_json_ = true;
        break;
    case end_json:
        in_json_ = false;
        break;
    case start_progress:
        in_progress_ = true;
        break;
    case end_progress:
        in_progress_ = false;
        // std::exchange hands over the block's text and leaves an empty one for the next block; an
        // end marker also closes a block when no start marker came before it.
        closed_progress.push_back(std::exchange(progress_, std::string()));
        break;
    case start_error:
        in_error_ = true;
        break;
    case end_error:
        in_error_ = false;
        closed_errors.push_back(std::exchange(error_, std::string()));
        break;
    case none:
        // With several blocks open, a line's text goes to only one of them: JSON before progress
        // before error.
        kind_ = text_kind();
        append_text(line);
        return;
    }
    // The rest of a marker line is dropped, as append_text() ignores Kind::marker.
    kind_ = Kind::marker;
}

void TaggedReader::append_text(std::string_view bytes)
{
    switch (kind_) {
    case Kind::json:
        json_.append(bytes);
        ++json_version_;
        break;
    case Kind::progress:
        progress_.append(bytes);
        break;
    case Kind::error:
        error_.append(bytes);
        break;
    case Kind::other:
        // Loose text is capped at max_loose_line bytes; the rest of a longer line is dropped.
        if (loose_.size() < max_loose_line)
            loose_.append(bytes.substr(0, max_loose_line - loose_.size()));
        break;
    default:
        break;
    }
}

void TaggedReader::settle_loose()
{
    std::string line = trimmed(loose_);
    // A blank line leaves the previous last loose line in place.
    if (!line.empty())
        last_loose_.swap(line);
    loose_.clear();
}

void TaggedReader::end_line()
{
    // A line shorter than the longest marker is still undecided when it ends, so it is decided
    // here.
    if (kind_ == Kind::open)
        decide(head_);
    if (kind_ == Kind::other)
        settle_loose();
    else
        append_text("\n");
    kind_ = Kind::open;
    head_.clear();
    line_started_ = false;
}

void TaggedReader::feed(std::string_view more)
{
    if (stopped_)
        return;
    // Bytes from a zero byte on are dropped, and so is everything fed after it.
    const std::size_t zero = more.find('\0');
    const bool stop = zero != std::string_view::npos;
    if (stop)
        more = more.substr(0, zero);
    while (!more.empty()) {
        const std::size_t lf = more.find('\n');
        const std::string_view piece = more.substr(0, lf);
        line_started_ = true;
        if (kind_ == Kind::open) {
            head_.append(piece);
            // Inside JSON the held head already counts toward json_text(), so its growth changes
            // the version.
            if (in_json_)
                ++json_version_;
            // With a longest marker of 16 bytes, a line is decided once 16 of its bytes have
            // arrived, possibly across several feeds.
            if (head_.size() >= decisive_) {
                decide(head_);
                head_.clear();
            }
        } else {
            append_text(piece);
        }
        if (lf == std::string_view::npos)
            break;
        end_line();
        more.remove_prefix(lf + 1);
    }
    if (stop) {
        // The line before the zero byte is the last line.
        if (line_started_)
            end_line();
        stopped_ = true;
    }
}

OutputEnding TaggedReader::ending() const
{
    OutputEnding ending;
    // Only a still-undecided head can be an end marker that the output's end completes; a decided
    // marker line has already closed its block.
    if (!line_started_ || kind_ != Kind::open)
        return ending;
    switch (marker_of(head_)) {
    case end_progress:
        ending.progress_closed = true;
        ending.block_text = progress_;
        break;
    case end_error:
        ending.error_closed = true;
        ending.block_text = error_;
        break;
    default:
        break;
    }
    return ending;
}

std::string TaggedReader::json_text() const
{
    if (!line_started_)
        return json_;
    // A JSON line still being written counts as finished, with its line break.
    if (kind_ == Kind::json)
        return json_ + "\n";
    // An undecided head inside JSON that is no marker would become JSON text when its line ends.
    if (kind_ == Kind::open && marker_of(head_) == none && in_json_)
        return json_ + head_ + "\n";
    return json_;
}

std::string TaggedReader::last_loose_line() const
{
    std::string unfinished;
    if (line_started_ && kind_ == Kind::other)
        unfinished = trimmed(loose_);
    else if (line_started_ && kind_ == Kind::open && !in_json_ && !in_progress_ && !in_error_ &&
             marker_of(head_) == none)
        unfinished = trimmed(std::string_view(head_).substr(0, max_loose_line));
    // A blank unfinished line leaves the last settled loose line as the answer.
    return unfinished.empty() ? last_loose_ : unfinished;
}

}  // namespace runtime
