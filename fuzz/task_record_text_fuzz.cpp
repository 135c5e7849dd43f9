// libFuzzer target: the task store's one-pass record writer against the
// tree's way, and the JSON writer against the settings-tree library's writer
// with its two passes. For any text:
//  - a push's records are stored as the tree writes each (or the push is
//    refused by both);
//  - a stored record's answer element, with the row's keys put over it, is
//    the element the tree makes, and its "finished" the one the tree reads
//    (or both raise);
//  - the text read as a tree is written as the library would write it.
//
// Input: the first byte picks which of the row keys are taken from the
// record's neighbourhood ("id" and "finished" names the fuzzer can hit), the
// rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "console/task_record_text.h"
#include "runtime/json.h"
#include "runtime/tests/json_reference.h"

using boost::property_tree::ptree;
using console::TaskRecordText;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void same_push(std::string_view text)
{
    ptree tree;
    const bool readable = runtime::read_json_text(text, &tree);
    const std::optional<std::vector<TaskRecordText::Stored>> made = TaskRecordText::pushed(text);
    require(readable == made.has_value());
    if (!readable)
        return;
    const std::vector<TaskRecordText::Stored> expected = TaskRecordText::pushed_tree(tree);
    require(expected.size() == made->size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        require(expected[i].agent_task_id == (*made)[i].agent_task_id);
        require(expected[i].json == (*made)[i].json);
        require(expected[i].started == (*made)[i].started);
        require(expected[i].finished == (*made)[i].finished);
    }
}

void same_element(std::string_view text, const TaskRecordText::RowKeys& keys)
{
    const std::optional<std::string_view> stored{text};
    std::optional<TaskRecordText::Element> tree;
    try {
        tree = TaskRecordText::element_through_tree(stored, keys);
    } catch (const std::exception&) {
        bool raised = false;
        try {
            TaskRecordText::element(stored, keys);
        } catch (const std::exception&) {
            raised = true;
        }
        require(raised);
        return;
    }
    const TaskRecordText::Element made = TaskRecordText::element(stored, keys);
    require(made.text == tree->text);
    require(made.finished == tree->finished);
}

void same_writing(std::string_view text)
{
    ptree tree;
    if (!runtime::read_json_text(text, &tree))
        return;
    std::string reference, ours;
    bool reference_raised = false, ours_raised = false;
    try {
        reference = jsonref::written_by_library(tree);
    } catch (const std::exception&) {
        reference_raised = true;
    }
    try {
        ours = runtime::ptree_to_json(tree);
    } catch (const std::exception&) {
        ours_raised = true;
    }
    require(reference_raised == ours_raised);
    require(reference == ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t pick = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Row keys that the writer's rules tell apart: numbers, words, empty.
    static const char* const values[] = {"41", "", "null", "007", "2024-05-06 07:08:09", "-1.5e3"};
    const TaskRecordText::RowKeys keys{values[pick % 6], values[(pick / 6) % 6], "12", values[(pick / 36) % 6]};
    same_push(text);
    same_element(text, keys);
    same_writing(text);
    return 0;
}
