#pragma once
// Writes what one zovctl call reports. In GUI mode (--mode GUI) every
// report is a block between marker lines that the agent reads: progress and
// the JSON result on standard output, errors on standard error. Without GUI
// mode the same texts are written plainly. Every block is flushed at once,
// so a reader of the merged output sees it while the call still runs.

#include <string>

#include "standby/json_value.h"

namespace standby {

class TaggedWriter {
public:
    static constexpr const char* kStartJson = "---GUI_TAG_START_JSON---";
    static constexpr const char* kEndJson = "---GUI_TAG_END_JSON---";
    static constexpr const char* kStartError = "---GUI_TAG_START_ERROR---";
    static constexpr const char* kEndError = "---GUI_TAG_END_ERROR---";
    static constexpr const char* kStartProgress = "---GUI_TAG_START_PROGRESS---";
    static constexpr const char* kEndProgress = "---GUI_TAG_END_PROGRESS---";

    explicit TaggedWriter(bool gui) : gui_(gui) {}

    bool gui() const { return gui_; }

    void progress(const std::string& text);
    void error(const std::string& text);
    void json(const JsonValue& result);
    // Plain text on standard output, outside every block.
    void text(const std::string& line);
    // Plain text on standard error, outside every block, in either mode: what
    // a tool that dies before it can report writes.
    void plain_error(const std::string& line);

private:
    bool gui_;
};

}  // namespace standby
