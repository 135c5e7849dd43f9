#pragma once
// The JSON texts of task records as the console's settings-tree writer
// writes them, made in one pass over JSON text instead of through a tree:
//  - a pushed record as the task store keeps it (each record of a push
//    written alone), with its "started" and "finished";
//  - a task's element of the "get-task-updates" answer: the stored record
//    with the row's "id", "agent_id", "agent_task_id" and "modified" put
//    over it.
//
// The texts were written by that same writer, so they are nearly always
// plain JSON that a single pass can turn into the writer's text without
// building a tree, reading it back and rewriting it: a task history of many
// thousand rows, or the push of a task with thousands of progress lines,
// costs a small part of the time. Whatever the pass is not sure to write
// exactly as the tree would (a top level that is not an object, empty keys,
// a row key holding members, text the tree reader refuses, deep nesting)
// goes through the tree instead, so both ways give the same bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace console {

class TaskRecordText {
public:
    // One record of a push, as the task store keeps it.
    struct Stored {
        std::string agent_task_id;  // the record's key in the push
        std::string json;           // the record written alone
        std::string started;        // the record's "started" ("" when absent)
        std::string finished;       // the record's "finished" ("" when absent)
    };

    // The records of a push text (an object of records keyed by agent task
    // id), in order; nothing when the text is not JSON the tree reader
    // takes.
    static std::optional<std::vector<Stored>> pushed(std::string_view push);
    // The same from the push's tree.
    static std::vector<Stored> pushed_tree(const boost::property_tree::ptree& records);

    // The row's own columns put over the record ("null" for a NULL column).
    struct RowKeys {
        std::string id;
        std::string agent_id;
        std::string agent_task_id;
        std::string modified;
    };
    struct Element {
        std::string text;
        // The record's "finished" as the tree reads it ("null" when absent).
        std::string finished;
    };

    // The element of a row whose data column is stored (absent for NULL).
    // Raises what the tree's writer raises for a record it cannot write.
    static Element element(const std::optional<std::string_view>& stored, const RowKeys& keys);

    // The single passes alone: nothing when the text must go through the tree.
    static std::optional<std::vector<Stored>> pushed_directly(std::string_view push);
    static std::optional<Element> element_directly(std::string_view stored, const RowKeys& keys);
    // The tree's way alone: read the record, put the keys over it, write it.
    static Element element_through_tree(const std::optional<std::string_view>& stored, const RowKeys& keys);
};

}  // namespace console
