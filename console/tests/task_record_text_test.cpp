// A task's answer element made in one pass over its stored record equals,
// byte for byte, the element the tree makes (read the record, put the row's
// keys over it, write it): for the records the console stores, for odd but
// valid JSON, and for text the single pass hands to the tree.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/task_record_text.h"
#include "runtime/json.h"
#include "runtime/tests/json_reference.h"

namespace {

using boost::property_tree::ptree;
using console::TaskRecordText;

const TaskRecordText::RowKeys kKeys{"41", "3", "12", "2024-05-06 07:08:09"};

// The element made either way; a record the tree cannot write fails both.
void expect_same(const std::optional<std::string>& stored, const TaskRecordText::RowKeys& keys = kKeys)
{
    SCOPED_TRACE(stored ? *stored : std::string("<NULL>"));
    std::optional<std::string_view> view;
    if (stored)
        view = *stored;
    std::optional<TaskRecordText::Element> tree;
    try {
        tree = TaskRecordText::element_through_tree(view, keys);
    } catch (const std::exception&) {
        EXPECT_ANY_THROW(TaskRecordText::element(view, keys));
        return;
    }
    const TaskRecordText::Element made = TaskRecordText::element(view, keys);
    EXPECT_EQ(tree->text, made.text);
    EXPECT_EQ(tree->finished, made.finished);
}

// Valid JSON that the single pass itself must write as the tree does.
TEST(TaskRecordText, OnePassWritesWhatTheTreeWrites)
{
    const std::vector<std::string> records = {
        // As the console stores a pushed record.
        R"({"id":7,"cmd":"zovctl sync --mode GUI -q alpha","host":"127.0.0.1","username":"admin",)"
        R"("qcf":"alpha","started":"2025-01-01 10:00:00","finished":null,"errorcode":0,"errors":null,)"
        R"("progress":["Copying block 1 of 3","done","Copying block 2 of 3"],"JSON":{"done":1,"qcf":"alpha"}})",
        "{}",
        " \t\r\n{ \"a\" : 1 , \"b\" :[ ] ,\"c\":{ } } \n",
        // Numbers in every form, as members and as array elements.
        R"({"n":[0,-0,12,-12,1.5,-0.25,1e5,1E+5,1e-5,100.001E007],"a":0,"b":-0,"c":3.25e-2,"d":10})",
        // Texts that look like numbers or words: bare as members, quoted in arrays.
        R"({"a":"5","b":"007","c":".5","d":"-.5","e":"1.","f":"true","g":"null","h":"false","i":"","j":" 5",)"
        R"("k":["5","true","","null"," "],"l":"1e","m":"-","n":"0x10","o":"+1","p":"1e+"})",
        // Escapes in and out: slashes, quotes, controls, \u forms, surrogates.
        R"({"s":"a\/b / \"q\" \\ \b\f\n\r\t","u":"\u0001\u001f\u007f\u0000x","v":"\u00e9\u20AC\ud83d\ude00",)"
        R"("w":"\u0041\u002f\u005c\u0022","k\"ey\/":"x","\u00e9":1})",
        // Raw bytes from 0x80 on, as the writer stores them.
        "{\"p\":[\"\xc3\xa9t\xc3\xa9\",\"\xe2\x82\xac 5\",\"\xf0\x9f\x98\x80\"],\"q\":\"\xc0\x80\xed\xa0\x80\"}",
        // The row's keys: in place, once (the first of two), from empty
        // objects and arrays, from words and numbers, absent.
        R"({"modified":"x","id":{},"agent_task_id":[],"agent_id":null,"id":99,"z":1})",
        R"({"finished":"2025-01-01 10:00:05","finished":null,"x":{"id":5,"finished":1}})",
        R"({"finished":{"at":1},"id":"7"})",
        R"({"finished":[],"id":"7"})",
        R"({"finished":"","id":"7"})",
        // Nesting: objects in arrays in objects, arrays of arrays, empty ones inside.
        R"({"a":[[1,2],[],[[]],{},{"b":[{"c":{}}]}],"d":{"e":{"f":{"g":[null,true,false]}}}})",
        // Keys that match the writer's bare forms, colons in texts.
        R"({"1":"2","true":"x","a:":"b:","c":"d: \"5\"","e":":\"\""})",
    };
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        ASSERT_TRUE(TaskRecordText::element_directly(record, kKeys).has_value()) << "left to the tree";
        expect_same(record);
    }
    // Row values that are words, numbers, empty or need escapes.
    for (const TaskRecordText::RowKeys& keys :
         {TaskRecordText::RowKeys{"null", "null", "null", "null"}, TaskRecordText::RowKeys{"", "-1", "1e3", "a/\"b"},
          TaskRecordText::RowKeys{"1", "2", "3", "\xc3\xa9\x01"}}) {
        for (const std::string& record : {records[0], records[1], records[7]})
            expect_same(record, keys);
    }
}

// Text the single pass does not write itself still gives the tree's answer:
// not JSON, a top level that is not an object, empty keys, a row key that
// holds members, a byte order mark, deep nesting, bad escapes and bytes.
TEST(TaskRecordText, WhatThePassLeavesToTheTreeIsAnsweredAsTheTreeAnswers)
{
    const std::vector<std::optional<std::string>> records = {
        std::nullopt,
        std::string(),
        std::string("not json {"),
        std::string("{\"a\":1} x"),
        std::string("{\"a\":1,}"),
        std::string("{\"a\":01}"),
        std::string("{\"a\":1.}"),
        std::string("{\"a\":-}"),
        std::string("{\"a\":tru}"),
        std::string("{\"a\":\"\\x\"}"),
        std::string("{\"a\":\"\\udc00\"}"),
        std::string("{\"a\":\"\\ud800x\"}"),
        std::string("{\"a\":\"\x01\"}"),
        std::string("{\"a\":\"\x80\"}"),
        std::string("{\"a\":\"\xc3\"}"),
        std::string("{\"a\":\"\xf8\x80\x80\x80\x80\"}"),
        std::string("{\"a\":\"unterminated"),
        std::string("[1,2]"),
        std::string("[]"),
        std::string("5"),
        std::string("null"),
        std::string("{\"\":1,\"a\":2}"),
        std::string("{\"a\":{\"\":1}}"),
        std::string("\xef\xbb\xbf{\"a\":1}"),
        std::string("{\"id\":{\"x\":1}}"),
        std::string("{\"modified\":[1]}"),
        std::string(200, '[') + std::string(200, ']'),
        "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
    };
    for (const std::optional<std::string>& record : records)
        expect_same(record);
    // The tree cannot write a top level or a row key that has both a value
    // and members: both ways fail alike.
    for (const std::string record : {"5", "{\"id\":{\"x\":1}}", "{\"modified\":[1]}"}) {
        std::optional<std::string_view> view{record};
        EXPECT_ANY_THROW(TaskRecordText::element_through_tree(view, kKeys)) << record;
        EXPECT_ANY_THROW(TaskRecordText::element(view, kKeys)) << record;
    }
}

void expect_same_push(const std::string& push)
{
    SCOPED_TRACE(push);
    ptree tree;
    const bool readable = runtime::read_json_text(push, &tree);
    const auto made = TaskRecordText::pushed(push);
    ASSERT_EQ(readable, made.has_value());
    if (!readable)
        return;
    const std::vector<TaskRecordText::Stored> expected = TaskRecordText::pushed_tree(tree);
    ASSERT_EQ(expected.size(), made->size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].agent_task_id, (*made)[i].agent_task_id);
        EXPECT_EQ(expected[i].json, (*made)[i].json);
        EXPECT_EQ(expected[i].started, (*made)[i].started);
        EXPECT_EQ(expected[i].finished, (*made)[i].finished);
    }
}

// A push's records are stored as the tree writes each alone, with the
// "started" and "finished" the tree reads; a push the tree reader refuses is
// refused.
TEST(TaskRecordText, PushedRecordsAreStoredAsTheTreeWritesThem)
{
    std::string progress;
    for (int i = 1; i <= 9000; ++i)
        progress += std::string(i > 1 ? "," : "") + "\"Copying block " + std::to_string(i) + " of 9000\"";
    const std::string long_task = R"({"31":{"id":31,"cmd":"zovctl csd","started":"2025-01-01 10:00:00",)"
                                  R"("finished":null,"errorcode":0,"errors":null,"progress":[)" +
                                  progress + R"(],"JSON":{}}})";
    const std::vector<std::string> direct = {
        long_task,
        "{}",
        R"({"1":{"id":1,"started":"2025-01-01","finished":"2025-01-02","progress":["a","5",""],"JSON":{"x":"1"}},)"
        R"( "2":{"started":{"a":1},"finished":[],"n":-0.5e3}, "1":{"started":"again"}})",
        R"({"3":{}, "4":[], "5":"text", "6":7, "7":null, "8":[1,{"a":[]}], "9":{"finished":"","started":5}})",
        R"({"10":{"s":"\u00e9\/\"\\\t","finished":"2025\/01","started":true}})",
    };
    for (const std::string& push : direct) {
        ASSERT_TRUE(TaskRecordText::pushed_directly(push).has_value()) << push;
        expect_same_push(push);
    }
    const std::vector<std::string> refused_or_tree = {
        "", "[]", R"([{"a":1}])", R"({"":{"a":1}})", R"({"1":{"":1,"b":2}})", R"({"1":{}} trailing)",
        "not json", R"({"1":{"a":01}})", "5", R"("x")",
        R"({"1":)" + std::string(600, '[') + std::string(600, ']') + "}"};
    for (const std::string& push : refused_or_tree)
        expect_same_push(push);
}

// Records as the console stores them (a pushed tree written by the
// console's writer), drawn at random: the pass stores and answers each as
// the tree.
TEST(TaskRecordText, RandomStoredRecordsAnswerAsTheTree)
{
    jsonref::RandomTrees trees(24,
                              {"", "0", "5", "-3.5", "1e9", "007", "true", "null", "a/b", "x\"y", "\\", "\t", "\x01",
                               "\xc3\xa9", "done", " ", ":", "{", "]", "id", "finished", "modified"},
                              "k");
    std::mt19937& random = trees.random();
    const auto text = [&] { return trees.text(); };
    const auto tree = [&](int depth) { return trees.tree(depth); };
    int direct = 0;
    for (int i = 0; i < 3000; ++i) {
        ptree record;
        for (int n = random() % 8; n > 0; --n) {
            std::string key = text();
            if (key.empty())
                key = "id";
            record.push_back(ptree::value_type(key, tree(1)));
        }
        const std::string stored = runtime::ptree_to_json(record);
        // The same record in a push, as an agent sends it, next to others.
        ptree push;
        push.push_back(ptree::value_type(std::to_string(i), record));
        push.push_back(ptree::value_type("x" + std::to_string(i), tree(1)));
        expect_same_push(runtime::ptree_to_json(push));
        TaskRecordText::RowKeys keys{std::to_string(i), text(), text(), text()};
        std::optional<std::string_view> view{stored};
        std::optional<TaskRecordText::Element> tree_made;
        try {
            tree_made = TaskRecordText::element_through_tree(view, keys);
        } catch (const std::exception&) {
            EXPECT_ANY_THROW(TaskRecordText::element(view, keys)) << stored;
            continue;
        }
        const TaskRecordText::Element made = TaskRecordText::element(view, keys);
        ASSERT_EQ(tree_made->text, made.text) << stored;
        ASSERT_EQ(tree_made->finished, made.finished) << stored;
        direct += TaskRecordText::element_directly(stored, keys).has_value() ? 1 : 0;
    }
    // Most of them are written by the pass itself, not left to the tree.
    EXPECT_GT(direct, 2000);
}

}  // namespace
