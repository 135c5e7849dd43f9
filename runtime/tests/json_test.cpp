/*
 * Tests runtime::ptree_to_json and runtime::json_value_text, which write a settings tree as JSON
 * text. A member value that spells null, true, false or a JSON number is written bare, an empty
 * member value or empty child becomes null, and array elements and keys keep their quotes. A tree
 * whose children all have empty keys is written as an array. Results are checked against fixed
 * strings, against the library's reader through parse, and against jsonref::written_by_library for
 * thousands of random trees, including the errors a malformed tree raises.
 */
#include "runtime/json.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "runtime/tests/json_reference.h"

using boost::property_tree::ptree;

namespace {

// Builds an array as the library represents one: each value becomes a leaf child with an empty
// key, kept in order.
ptree array_of(const std::vector<std::string>& values)
{
    ptree array;
    for (const std::string& v : values)
        array.push_back({"", ptree(v)});
    return array;
}

// Reads text back with the library's JSON reader, which throws on text that is not valid JSON, so
// a successful parse shows the output is well formed.
ptree parse(const std::string& json)
{
    std::istringstream in(json);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// Writes a one-member object with key v, so each case's value can be checked as the text after the
// key.
std::string member_json(const std::string& value)
{
    ptree tree;
    tree.put("v", value);
    return runtime::ptree_to_json(tree);
}

}  // namespace

TEST(PtreeToJson, WorkedExample)
{
    ptree tree;
    tree.put("success", "true");
    tree.put("response", "ok");
    tree.put("taskid", "5");
    // An empty member value turns into null rather than an empty string.
    tree.put("errors", "");
    // Array elements stay quoted even when they look like numbers, unlike the member taskid with
    // value 5.
    tree.add_child("data", array_of({"1", "a"}));
    EXPECT_EQ(runtime::ptree_to_json(tree),
              "{\"success\":true,\"response\":\"ok\",\"taskid\":5,\"errors\":null,\"data\":[\"1\",\"a\"]}\n");
}

TEST(PtreeToJson, EmptyTreeGivesEmptyText)
{
    // Only children are written: a tree with data but no children also gives empty text.
    EXPECT_EQ(runtime::ptree_to_json(ptree()), "");
    EXPECT_EQ(runtime::ptree_to_json(ptree("data at the root only")), "");
}

TEST(PtreeToJson, MemberValues)
{
    struct Case {
        std::string value;
        std::string json;  // what follows "v":
    };
    // A value is bare only when it matches whole: an optional minus, 0 or digits without a leading
    // zero, an optional dot with at least one digit, and an optional exponent with at least one
    // digit; so 007, .5, 1. and 1e keep their quotes.
    const std::vector<Case> cases = {
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"", "null"},
        {"0", "0"},
        {"-0", "-0"},
        {"5", "5"},
        {"-1.5e3", "-1.5e3"},
        {"2.50", "2.50"},
        {"1E+10", "1E+10"},
        {"12345678901234567890", "12345678901234567890"},
        // Not JSON numbers or literals: the quotes stay, so the text stays valid.
        {"007", "\"007\""},
        {".5", "\".5\""},
        {"-.5", "\"-.5\""},
        {"1.", "\"1.\""},
        {"+1", "\"+1\""},
        {"1e", "\"1e\""},
        {"0x10", "\"0x10\""},
        {" 5", "\" 5\""},
        {"5 ", "\"5 \""},
        {"True", "\"True\""},
        {"nullx", "\"nullx\""},
        {"ok", "\"ok\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string json = member_json(c.value);
        EXPECT_EQ(json, "{\"v\":" + c.json + "}\n");
        EXPECT_NO_THROW(parse(json)) << json;
    }
}

TEST(PtreeToJson, ArraysAndKeysKeepTheirQuotes)
{
    ptree tree;
    tree.add_child("list", array_of({"1", "true", "", "-2.5", "null"}));
    tree.put("7", "x");
    tree.put("true", "y");
    // Only a quoted string right after a member's colon loses its quotes; array elements follow [
    // or a comma and keys come before a colon, so the list elements and the keys 7 and true stay
    // quoted.
    EXPECT_EQ(runtime::ptree_to_json(tree),
              "{\"list\":[\"1\",\"true\",\"\",\"-2.5\",\"null\"],\"7\":\"x\",\"true\":\"y\"}\n");
}

TEST(PtreeToJson, EmptyChildIsNullAndNestingIsHandled)
{
    ptree tree;
    // An empty child is written as an empty value and then becomes null, the same as an empty
    // string leaf.
    tree.add_child("empty", ptree());
    tree.put("outer.inner.count", "3");
    tree.put("outer.inner.name", "n");
    ptree row;
    row.put("id", "1");
    row.put("ok", "false");
    ptree rows;
    rows.push_back({"", row});
    tree.add_child("rows", rows);
    // The rules hold at every depth: the members of the object that is an element of rows still
    // lose their quotes.
    EXPECT_EQ(runtime::ptree_to_json(tree),
              "{\"empty\":null,\"outer\":{\"inner\":{\"count\":3,\"name\":\"n\"}},"
              "\"rows\":[{\"id\":1,\"ok\":false}]}\n");
}

TEST(PtreeToJson, TextThatLooksLikeJsonInsideStringsIsLeftAlone)
{
    // Colons and quotes inside values and keys are escaped by the writer, so
    // neither pass may touch them.
    const std::vector<std::string> values = {
        "a:\"5\"", "x\":\"true", ":\"\"", "a:\"\"b", "t:", "\"null\"", "back\\slash:\"1\"", "line\nbreak\ttab",
    };
    ptree tree;
    for (std::size_t i = 0; i < values.size(); ++i)
        tree.put("k" + std::to_string(i), values[i]);
    tree.put("key:\"9\"", "v");
    // The writer escapes each quote inside a string with a backslash, so a colon inside a value is
    // never directly followed by a quote and neither pass can match there; reading back must give
    // each value and the odd key unchanged.
    const std::string json = runtime::ptree_to_json(tree);
    const ptree back = parse(json);
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(back.get<std::string>("k" + std::to_string(i)), values[i]) << json;
    EXPECT_EQ(back.get<std::string>("key:\"9\""), "v");
}

TEST(PtreeToJson, OutputParsesBackAsJson)
{
    ptree tree;
    tree.put("success", "true");
    tree.put("count", "-12.5E-3");
    tree.put("odd", ".5");
    tree.put("zero", "007");
    tree.put("none", "");
    tree.add_child("list", array_of({"1", ".5", ""}));
    tree.add_child("empty", ptree());
    // Bare values read back as their own text, and an empty member reads back as the text null,
    // not as empty.
    const ptree back = parse(runtime::ptree_to_json(tree));
    EXPECT_EQ(back.get<std::string>("success"), "true");
    EXPECT_EQ(back.get<std::string>("count"), "-12.5E-3");
    EXPECT_EQ(back.get<std::string>("odd"), ".5");
    EXPECT_EQ(back.get<std::string>("zero"), "007");
    EXPECT_EQ(back.get<std::string>("none"), "null");
    EXPECT_EQ(back.get_child("list").size(), 3u);
}

TEST(PtreeToJson, NodeWithValueAndChildrenThrows)
{
    ptree tree;
    tree.put("node", "value");
    // The dotted path adds a child under node, which already has a value; JSON has no way to show
    // both.
    tree.put("node.child", "c");
    EXPECT_THROW(runtime::ptree_to_json(tree), boost::property_tree::ptree_error);
    // The library's own error, with its text, at any depth, at the top and
    // in an array.
    ptree deep;
    deep.add_child("a.b", tree);
    ptree top = tree;
    top.data() = "root value";
    ptree in_array = array_of({"x"});
    in_array.front().second.add_child("child", ptree("c"));
    // Each bad tree must make both the reference writer and ptree_to_json throw json_parser_error
    // with the same message; an empty reference message means the reference did not throw.
    for (const ptree& bad : {tree, deep, top, in_array}) {
        std::string reference, ours;
        try {
            jsonref::written_by_library(bad);
        } catch (const boost::property_tree::json_parser_error& e) {
            reference = e.what();
        }
        try {
            runtime::ptree_to_json(bad);
        } catch (const boost::property_tree::json_parser_error& e) {
            ours = e.what();
        }
        EXPECT_FALSE(reference.empty());
        EXPECT_EQ(reference, ours);
    }
}

// The writer gives, byte for byte, what the library's writer and the two
// passes over its text give, for trees drawn at random from the pieces that
// the rules tell apart.
TEST(PtreeToJson, WritesWhatTheLibraryWriterAndItsPassesWrite)
{
    // The pieces cover what the rules separate: empty text, valid and invalid numbers, literals,
    // escapes, control bytes, a two-byte UTF-8 character, and strings holding colons, quotes and
    // brackets.
    jsonref::RandomTrees trees(105, {"", "0", "5", "-3.5", "1e9", "2E-3", "007", ".5", "1.", "-", "true", "null",
                                     "false", "a/b", "x\"y", "\\", "\t", "\x01", "\x7f", "\xc3\xa9", " ", ":",
                                     ":\"", "\"\"", "{", "]", "id"});
    for (int i = 0; i < 4000; ++i) {
        const ptree made = trees.tree(0);
        // Empty trees are skipped, since the reference gives empty text for them.
        if (made.empty())
            continue;
        ASSERT_EQ(jsonref::written_by_library(made), runtime::ptree_to_json(made));
        ptree holder;
        holder.push_back({"v", made});
        const std::string whole = jsonref::written_by_library(holder);
        // Wrapping the tree as member v and cutting off the five bytes before its value and the
        // two after gives that value's text: for the 8-byte text {"v":5} plus a line end,
        // substr(5, 1) leaves 5.
        ASSERT_EQ(whole.substr(5, whole.size() - 7), runtime::json_value_text(made));
    }
}

TEST(PtreeToJson, TopLevelArrayIsAnArrayAndKeepsEmptyStrings)
{
    // The task store keeps a task's blocks this way; an object with empty
    // keys would read back with "" turned into null.
    EXPECT_EQ(runtime::ptree_to_json(array_of({"step 0\n", ""})), "[\"step 0\\n\",\"\"]\n");
    ptree objects;
    ptree one;
    one.put("a", "x");
    objects.push_back({"", one});
    objects.push_back({"", array_of({"1"})});
    // Elements that are objects or arrays are written as such, in their order.
    EXPECT_EQ(runtime::ptree_to_json(objects), "[{\"a\":\"x\"},[\"1\"]]\n");
    const ptree back = parse(runtime::ptree_to_json(array_of({"", "b"})));
    ASSERT_EQ(back.size(), 2u);
    // The empty string reads back as an empty element, not as the text null.
    EXPECT_EQ(back.begin()->second.data(), "");
}

TEST(JsonValueText, AnyTreeIsOneValue)
{
    ptree object;
    object.put("n", "5");
    object.add_child("list", array_of({"", "t"}));
    struct Case {
        std::string what;
        ptree tree;
        std::string text;
    };
    // Unlike ptree_to_json, an empty tree gives null, and a leaf gives one bare or quoted value
    // rather than empty text.
    const std::vector<Case> cases = {
        {"nothing", ptree(), "null"},
        {"number leaf", ptree("5"), "5"},
        {"text leaf", ptree("say \"hi\""), "\"say \\\"hi\\\"\""},
        {"literal leaf", ptree("true"), "true"},
        {"array", array_of({"step 0\n", ""}), "[\"step 0\\n\",\"\"]"},
        {"object", object, "{\"n\":5,\"list\":[\"\",\"t\"]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runtime::json_value_text(c.tree), c.text);
        // Every text except null must survive a parse and a second write unchanged.
        if (c.text != "null") {
            EXPECT_EQ(runtime::json_value_text(parse(c.text)), c.text);
        }
    }
}
