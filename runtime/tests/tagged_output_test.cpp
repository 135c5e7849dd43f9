// GuiTagSet and TaskOutput.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/messages.h"
#include "runtime/tagged_output.h"
#include "runtime/tagged_reader.h"
#include "runtime/json.h"
#include "tests/testkit/testkit.h"

using boost::property_tree::ptree;

namespace {

// Default marker lines; they equal the markers that default_tags_text() yields, as
// GuiTagSet.DefaultTextGivesDefaults checks, and the table below shows they act only at the start
// of a line.
const std::string SJ = "---GUI_TAG_START_JSON---";
const std::string EJ = "---GUI_TAG_END_JSON---";
const std::string SP = "---GUI_TAG_START_PROGRESS---";
const std::string EP = "---GUI_TAG_END_PROGRESS---";
const std::string SE = "---GUI_TAG_START_ERROR---";
const std::string EE = "---GUI_TAG_END_ERROR---";

// Reads a named child as a list of strings: each element must have an empty key and no children,
// and the list node itself no data, which is how a JSON array sits in a property tree; a wrong
// shape fails the test but the values are still returned.
std::vector<std::string> list_of(const ptree& tree, const char* name)
{
    std::vector<std::string> out;
    const ptree& array = tree.get_child(name);
    EXPECT_EQ("", array.data());
    for (const auto& kv : array) {
        EXPECT_EQ("", kv.first);
        EXPECT_TRUE(kv.second.empty());
        out.push_back(kv.second.data());
    }
    return out;
}

// Top-level keys in tree order, so a test checks both which keys a snapshot has and their order.
std::vector<std::string> keys_of(const ptree& tree)
{
    std::vector<std::string> out;
    for (const auto& kv : tree)
        out.push_back(kv.first);
    return out;
}

// The "JSON" subtree written back as JSON text ("" for an empty tree).
std::string json_of(const ptree& tree)
{
    // get_child throws when there is no JSON key, so a snapshot missing it fails the test instead
    // of comparing equal to an empty tree.
    return runtime::ptree_to_json(tree.get_child("JSON"));
}

// One parse of the whole output with the default markers; the result every table row and many
// later tests compare against.
ptree parse_default(const std::string& output)
{
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    t.parse(output);
    return t.snapshot();
}

// One table row: the output, the texts of the progress and error blocks in the order they close,
// and the expected JSON text.
struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> progress;
    std::vector<std::string> errors;
    std::string json;   // ptree_to_json of "JSON"; "" for an empty tree
};

// Ends each line with LF, so L({"a", "b"}) gives "a\nb\n"; callers append text without an LF to
// test an unfinished last line.
std::string L(std::initializer_list<std::string> lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// Built on first call so it exists when INSTANTIATE_TEST_SUITE_P asks for its size and names
// during static initialisation, and the pieces test below reuses the same outputs.
const std::vector<Case>& cases()
{
    // Rows to note: a JSON block closed by its own start marker keeps its value, but text after it
    // joins the JSON and spoils it; the texts of all JSON blocks are joined before one parse, so
    // two whole objects fail while two halves of one object succeed; an open progress or error
    // block is absent while an open JSON block is still read; an end marker without a start gives
    // an empty string.
    static const std::vector<Case> all = {
        {"empty output", "", {}, {}, ""},
        {"plain text only", L({"hello", "world"}), {}, {}, ""},
        {"one of each block",
         L({"hello", SP, "50%", EP, SJ, "{\"a\":\"1\",", "\"b\":[\"x\",\"y\"]}", EJ, SE, "bad", "worse", EE,
            "bye"}),
         {"50%\n"},
         {"bad\nworse\n"},
         "{\"a\":1,\"b\":[\"x\",\"y\"]}\n"},
        {"CRLF line ends: markers match, text keeps CR", SP + "\r\nstep one\r\n" + EP + "\r\n",
         {"step one\r\n"}, {}, ""},
        {"block closed by its own start marker (ServiceStatusBlock)",
         L({SJ, "{\"state\":\"running\"}", SJ}), {}, {}, "{\"state\":\"running\"}\n"},
        {"text after a block closed by its start marker joins the JSON",
         L({SJ, "{\"state\":\"running\"}", SJ, "more"}), {}, {}, ""},
        {"two JSON blocks with one object each", L({SJ, "{\"a\":1}", EJ, SJ, "{\"b\":2}", EJ}), {}, {}, ""},
        {"two JSON blocks holding one value together", L({SJ, "{\"a\":1,", EJ, "noise", SJ, "\"b\":2}", EJ}), {},
         {}, "{\"a\":1,\"b\":2}\n"},
        {"JSON block never closed, last line without LF", SJ + "\n{\"a\":\"x\"}", {}, {}, "{\"a\":\"x\"}\n"},
        {"progress block not yet closed is absent", L({SP, "half way"}), {}, {}, ""},
        {"error block not yet closed is absent", L({SE, "oops"}), {}, {}, ""},
        {"end markers without a start give empty strings", L({EP, EE, EP}), {"", ""}, {""}, ""},
        {"marker followed by text on the same line", L({SJ + "{\"x\":1}", "{\"a\":2}", EJ + " trailing"}), {}, {},
         "{\"a\":2}\n"},
        {"marker inside a line is text", L({"x" + SP, "y", " " + EP}), {}, {}, ""},
        {"truncated marker is text", L({SP.substr(0, SP.size() - 1), "y", EP}), {""}, {}, ""},
        {"line in a JSON block beginning with another marker acts as that marker",
         L({SJ, SP, "{\"a\":1}", EJ, EP}), {""}, {}, "{\"a\":1}\n"},
        {"reopened progress block keeps its text", L({SP, "a", SP, "b", EP}), {"a\nb\n"}, {}, ""},
        {"several blocks in the order they close", L({SP, "1", EP, SE, "e1", EE, SP, "2", EP, SE, "e2", EE}),
         {"1\n", "2\n"}, {"e1\n", "e2\n"}, ""},
        {"progress and error open together: text goes to progress", L({SP, SE, "both", EE, EP}), {"both\n"},
         {""}, ""},
        {"empty lines inside a block", L({SP, "", "", EP}), {"\n\n"}, {}, ""},
        {"final LF makes no extra line", SP + "\nx\n" + EP, {"x\n"}, {}, ""},
        {"zero byte stops the line scan", SP + "\nab" + std::string(1, '\0') + "cd\n" + EP + "\n", {}, {}, ""},
        {"zero byte after a closed block", SP + "\nab\n" + EP + "\n" + std::string(1, '\0') + SE + "\nx\n" + EE, {"ab\n"},
         {}, ""},
        {"invalid JSON leaves the rest", L({SJ, "{\"a\":", EJ, SP, "p", EP}), {"p\n"}, {}, ""},
        {"JSON with trailing garbage", L({SJ, "{\"a\":1} x", EJ}), {}, {}, ""},
        {"whitespace-only JSON text", L({SJ, "   ", "", EJ}), {}, {}, ""},
        {"binary bytes kept byte for byte", SP + "\n\x01\xff\xfe\x80\r\x7f\n" + EP, {"\x01\xff\xfe\x80\r\x7f\n"}, {},
         ""},
        {"invalid UTF-8 inside a JSON string", L({SJ, "{\"a\":\"\xff\xfe\"}", EJ}), {}, {}, ""},
        {"JSON nested beyond the depth limit", L({SJ, std::string(100000, '['), EJ}), {}, {}, ""},
        {"JSON brackets inside strings do not count as depth",
         L({SJ, "{\"a\":\"" + std::string(2000, '[') + "\"}", EJ}), {}, {},
         "{\"a\":\"" + std::string(2000, '[') + "\"}\n"},
    };
    return all;
}

// The parameter is an index into cases() rather than the row itself, so the name generator can
// look up the row's label.
class TaggedCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TaggedCases, Parse)
{
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    ptree r = parse_default(c.output);
    // Every snapshot after a parse has exactly these four keys in this order, even for empty
    // output.
    EXPECT_EQ((std::vector<std::string>{"OUTPUT", "progress", "errors", "JSON"}), keys_of(r));
    // OUTPUT holds the raw output byte for byte, marker lines included, and has no children.
    EXPECT_EQ(c.output, r.get_child("OUTPUT").data());
    EXPECT_TRUE(r.get_child("OUTPUT").empty());
    EXPECT_EQ(c.progress, list_of(r, "progress"));
    EXPECT_EQ(c.errors, list_of(r, "errors"));
    EXPECT_EQ(c.json, json_of(r));
}

// One test per row, named from its index and label by testkit::case_name.
INSTANTIATE_TEST_SUITE_P(Table, TaggedCases, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return testkit::case_name(info.param, cases()[info.param].name, 40);
                         });

// Before any parse the snapshot is a bare empty tree, not the four-key record that parsing empty
// output gives.
TEST(TaggedOutput, SnapshotEmptyBeforeFirstParse)
{
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    EXPECT_TRUE(t.snapshot().empty());
    EXPECT_EQ("", t.snapshot().data());
}

// A zero byte stops the block scan but not OUTPUT: the size of 4 shows the text is not cut at the
// NUL.
TEST(TaggedOutput, ZeroByteKeptInOutput)
{
    std::string out = "a" + std::string(1, '\0') + "b\n";
    ptree r = parse_default(out);
    ASSERT_EQ(4u, r.get_child("OUTPUT").data().size());
    EXPECT_EQ(out, r.get_child("OUTPUT").data());
}

// Every JSON scalar is held as text: the number 5 as "5", true as "true", null as "null".
TEST(TaggedOutput, JsonValuesHeldAsText)
{
    ptree r = parse_default(L({SJ, "{\"n\": 5, \"t\": true, \"z\": null, \"s\": \"x\", \"o\": {\"k\": [1, 2]}}", EJ}));
    const ptree& j = r.get_child("JSON");
    EXPECT_EQ("5", j.get<std::string>("n"));
    EXPECT_EQ("true", j.get<std::string>("t"));
    EXPECT_EQ("null", j.get<std::string>("z"));
    EXPECT_EQ("x", j.get<std::string>("s"));
    EXPECT_EQ(2u, j.get_child("o.k").size());
}

// A top-level array becomes unnamed children of JSON, in order.
TEST(TaggedOutput, JsonArrayAtTheTop)
{
    ptree r = parse_default(L({SJ, "[\"1\",\"a\"]", EJ}));
    const ptree& j = r.get_child("JSON");
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("", j.begin()->first);
    EXPECT_EQ("1", j.begin()->second.data());
    EXPECT_EQ("a", j.back().second.data());
}

TEST(TaggedOutput, DuplicateJsonKeysKeptInOrder)
{
    // The settings-tree reader keeps both members; a lookup finds the first.
    ptree r = parse_default(L({SJ, "{\"a\":\"1\",\"a\":\"2\"}", EJ}));
    const ptree& j = r.get_child("JSON");
    // Both members stay, in the order written.
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("1", j.begin()->second.data());
}

// Exactly max_json_depth nested arrays still read; one level more leaves the whole JSON tree
// empty.
TEST(TaggedOutput, JsonUpToDepthLimitReads)
{
    const std::size_t d = runtime::TaskOutput::max_json_depth;
    std::string deep = std::string(d, '[') + std::string(d, ']');
    EXPECT_NE("", json_of(parse_default(L({SJ, deep, EJ}))));
    std::string deeper = std::string(d + 1, '[') + std::string(d + 1, ']');
    EXPECT_EQ("", json_of(parse_default(L({SJ, deeper, EJ}))));
}

// An open progress block adds nothing until its end marker arrives; each parse() reads the grown
// output from the start, so the block then holds both lines.
TEST(TaggedOutput, UnclosedProgressAppearsOnceClosed)
{
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    std::string out = L({"start", SP, "copying"});
    t.parse(out);
    EXPECT_TRUE(t.snapshot().get_child("progress").empty());
    out += L({"50%", EP});
    t.parse(out);
    EXPECT_EQ((std::vector<std::string>{"copying\n50%\n"}), list_of(t.snapshot(), "progress"));
}

// parse() keeps nothing from a call before: the progress block and the open JSON block of the
// first call leave no trace after the second.
TEST(TaggedOutput, NothingCarriedBetweenParses)
{
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    t.parse(L({SP, "a", EP, SJ, "{\"a\":1}"}));
    t.parse("plain\n");
    ptree r = t.snapshot();
    EXPECT_EQ("plain\n", r.get<std::string>("OUTPUT"));
    EXPECT_TRUE(r.get_child("progress").empty());
    EXPECT_TRUE(r.get_child("JSON").empty());
}

// ptree_to_json writes an empty child as null, so empty lists and an absent JSON show as null
// rather than [] or {}.
TEST(TaggedOutput, RecordShowsEmptyListsAsNull)
{
    ptree r = parse_default("x\n");
    EXPECT_EQ("{\"OUTPUT\":\"x\\n\",\"progress\":null,\"errors\":null,\"JSON\":null}\n", runtime::ptree_to_json(r));
}

// ---- GuiTagSet ----

TEST(GuiTagSet, DefaultTextGivesDefaults)
{
    // default_tags_text is JSON padded with a space at each end and aligned with runs of spaces,
    // yet from_tags reads it to the same markers as defaults().
    std::string text = runtime::GuiTagSet::default_tags_text();
    EXPECT_EQ(' ', text.front());
    EXPECT_EQ(' ', text.back());
    EXPECT_NE(std::string::npos, text.find(",            \"GUI_TAG_END_JSON\""));
    runtime::GuiTagSet t;
    ASSERT_TRUE(runtime::GuiTagSet::from_tags(text, &t));
    runtime::GuiTagSet d = runtime::GuiTagSet::defaults();
    EXPECT_EQ(SJ, t.start_json);
    EXPECT_EQ(EJ, t.end_json);
    EXPECT_EQ(SP, t.start_progress);
    EXPECT_EQ(EP, t.end_progress);
    EXPECT_EQ(SE, t.start_error);
    EXPECT_EQ(EE, t.end_error);
    EXPECT_EQ(d.start_json, t.start_json);
    EXPECT_EQ(d.end_error, t.end_error);
}

// Absent keys take fallbacks(), which differ from the defaults; unknown keys are ignored, and an
// empty object gives every fallback.
TEST(GuiTagSet, MissingKeysTakeFallbacks)
{
    runtime::GuiTagSet t;
    ASSERT_TRUE(runtime::GuiTagSet::from_tags("{\"GUI_TAG_START_JSON\":\"<J>\",\"GUI_TAG_END_ERROR\":\"</E>\",\"other\":\"x\"}", &t));
    EXPECT_EQ("<J>", t.start_json);
    EXPECT_EQ("---END_JSON---", t.end_json);
    EXPECT_EQ("---START_PROGRESS---", t.start_progress);
    EXPECT_EQ("---END_PROGRESS---", t.end_progress);
    EXPECT_EQ("---START_ERROR---", t.start_error);
    EXPECT_EQ("</E>", t.end_error);

    runtime::GuiTagSet all;
    ASSERT_TRUE(runtime::GuiTagSet::from_tags("{}", &all));
    runtime::GuiTagSet f = runtime::GuiTagSet::fallbacks();
    EXPECT_EQ(f.start_json, all.start_json);
    EXPECT_EQ(f.end_progress, all.end_progress);
}

// Keys match byte for byte: a lowercase key or one with a trailing space is ignored, leaving the
// fallback, and a repeated key keeps its first value.
TEST(GuiTagSet, KeysAreByteExactAndFirstValueWins)
{
    runtime::GuiTagSet t;
    ASSERT_TRUE(runtime::GuiTagSet::from_tags(
        "{\"gui_tag_start_json\":\"lower\",\"GUI_TAG_START_JSON \":\"blank\","
        "\"GUI_TAG_END_JSON\":\"first\",\"GUI_TAG_END_JSON\":\"second\"}",
        &t));
    EXPECT_EQ("---START_JSON---", t.start_json);
    EXPECT_EQ("first", t.end_json);
}

// Configured markers replace the defaults outright; keys left out take fallbacks, not defaults, so
// the default progress markers here are plain text.
TEST(GuiTagSet, ConfiguredMarkersDriveTheParse)
{
    runtime::TaskOutput t("{\"GUI_TAG_START_PROGRESS\":\"<<P\",\"GUI_TAG_END_PROGRESS\":\"P>>\"}");
    t.parse("<<P\nmine\nP>>\n---START_ERROR---\nfb\n---END_ERROR---\n" + L({SP, "default marker is text", EP}));
    ptree r = t.snapshot();
    EXPECT_EQ((std::vector<std::string>{"mine\n"}), list_of(r, "progress"));
    EXPECT_EQ((std::vector<std::string>{"fb\n"}), list_of(r, "errors"));
}

// Text that does not parse, the empty text and two objects in a row among it, prints
// msg::tag_error once on stderr and leaves every marker empty.
TEST(GuiTagSet, BadTagsGiveEmptyMarkersAndMessage)
{
    for (const char* bad : {"not json", "", "{\"GUI_TAG_START_JSON\":", "{} {}"}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        runtime::TaskOutput t(bad);
        EXPECT_EQ(std::string(runtime::msg::tag_error) + "\n", testing::internal::GetCapturedStderr());
        EXPECT_EQ("", t.tags().start_json);
        EXPECT_EQ("", t.tags().end_error);
        // Every line is a start-of-JSON marker line.
        std::string out = L({SP, "x", EP, "{\"a\":1}"});
        // With every line taken as a marker line, no line's text is collected into a block, so all
        // three stay empty while OUTPUT still holds every byte.
        t.parse(out);
        ptree r = t.snapshot();
        EXPECT_EQ(out, r.get<std::string>("OUTPUT"));
        EXPECT_TRUE(r.get_child("progress").empty());
        EXPECT_TRUE(r.get_child("errors").empty());
        EXPECT_TRUE(r.get_child("JSON").empty());
    }
}

// Only bad tags text writes to stderr; good text is silent.
TEST(GuiTagSet, GoodTagsWriteNothing)
{
    testing::internal::CaptureStderr();
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Text that parses but is not an object of strings still succeeds with fallbacks rather than
// taking the error path: an array, a bare string, or a key whose value is an object.
TEST(GuiTagSet, NonObjectTagsTakeFallbacks)
{
    for (const char* text : {"[\"a\",\"b\"]", "\"x\"", "{\"GUI_TAG_START_JSON\":{\"a\":\"b\"}}"}) {
        SCOPED_TRACE(text);
        runtime::GuiTagSet t;
        EXPECT_TRUE(runtime::GuiTagSet::from_tags(text, &t));
        EXPECT_EQ("---END_JSON---", t.end_json);
    }
}

TEST(TaggedOutput, SnapshotSeesWholeTrees)
{
    // Two outputs whose trees differ in every part; a snapshot taken while
    // another thread keeps parsing must always be one of them, whole.
    const std::string a = L({"A", SP, "pa", EP, SJ, "{\"w\":\"a\"}", EJ});
    const std::string b = L({"B", SE, "eb", EE, SJ, "{\"w\":\"b\"}", EJ});
    runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
    t.parse(a);
    std::atomic<bool> stop{false};
    // The writer alternates a and b until stopped, so snapshot() races with parse(); each check is
    // tied to OUTPUT, so a tree mixing parts of both outputs fails.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            t.parse(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        ptree r = t.snapshot();
        const std::string& out = r.get<std::string>("OUTPUT");
        if (out == a) {
            ASSERT_EQ(1u, r.get_child("progress").size());
            ASSERT_EQ(0u, r.get_child("errors").size());
            ASSERT_EQ("a", r.get<std::string>("JSON.w"));
        } else {
            ASSERT_EQ(b, out);
            ASSERT_EQ(0u, r.get_child("progress").size());
            ASSERT_EQ(1u, r.get_child("errors").size());
            ASSERT_EQ("b", r.get<std::string>("JSON.w"));
        }
    }
    stop = true;
    writer.join();
}

// 20000 closed progress blocks all parse, the last keeps its text and the JSON after them is still
// found, so a long output is not cut short.
TEST(TaggedOutput, LargeOutputParses)
{
    std::string out;
    for (int i = 0; i < 20000; ++i)
        out += SP + "\nstep " + std::to_string(i) + "\n" + EP + "\n";
    out += SJ + "\n{\"done\":\"yes\"}\n" + EJ + "\n";
    ptree r = parse_default(out);
    EXPECT_EQ(20000u, r.get_child("progress").size());
    EXPECT_EQ("step 19999\n", r.get_child("progress").back().second.data());
    EXPECT_EQ("yes", r.get<std::string>("JSON.done"));
}

}  // namespace

// ---- Reading piece by piece ----

namespace {

// Split sizes for an output of length n: every size up to 24 and the whole,
// or a few uneven ones for a long output.
std::vector<std::size_t> split_sizes(std::size_t n)
{
    // Long outputs try only 997, 4096 and the whole, bounding the test time; 997 splits at uneven
    // places. For n = 30 the sizes are 1 to 24 and then 30.
    if (n > 4096)
        return {997, 4096, n};
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= std::min<std::size_t>(n, 24); ++size)
        sizes.push_back(size);
    if (n > 24)
        sizes.push_back(n);
    return sizes;
}

// Reads output in pieces of every split size and checks, after each piece,
// that the result is the one that reading all bytes so far at once gives.
void expect_pieces_match_whole(const std::string& tags_text, const std::string& output, const std::string& name)
{
    // build() needs the parsed set; from_tags's result is ignored so that bad tags text, as in the
    // row without markers, is still compared.
    runtime::GuiTagSet tags;
    runtime::GuiTagSet::from_tags(tags_text, &tags);
    for (std::size_t size : split_sizes(output.size())) {
        SCOPED_TRACE(name + ", pieces of " + std::to_string(size));
        // The constructor prints the tag error for bad tags text; capturing and dropping stderr
        // keeps it out of the test log.
        testing::internal::CaptureStderr();
        runtime::TaskOutput t(tags_text);
        testing::internal::GetCapturedStderr();
        // For a 10-byte output and size 4, pieces start at 0, 4 and 8, the last only 2 bytes long,
        // and the prefixes checked are 4, 8 and 10 bytes.
        for (std::size_t at = 0; at < output.size(); at += size) {
            const std::string_view piece = std::string_view(output).substr(at, size);
            t.add(piece);
            const std::string prefix = output.substr(0, at + piece.size());
            // Equality after every add() means the reader carries its state across pieces, a
            // marker split between two pieces included.
            ASSERT_EQ(runtime::TaskOutput::build(prefix, tags), t.snapshot()) << "after " << prefix.size() << " bytes";
        }
    }
}

}  // namespace

// Whatever the pieces' sizes: across marker lines, CRLF ends, unfinished
// last lines, zero bytes, a tag set without markers, and every output of
// the table above.
TEST(TaggedOutput, PiecesGiveTheResultOfTheWholeAfterEachPiece)
{
    const std::string defaults = runtime::GuiTagSet::default_tags_text();
    // Outputs aimed at awkward split points: markers cut mid-line, CRLF ends, unfinished last
    // lines, custom markers where one begins another ("<" and "<<END"), and a tag set with no
    // markers.
    const struct {
        const char* name;
        std::string tags;
        std::string output;
    } extra[] = {
        {"blocks", defaults,
         L({"before", SP, "copying", "50%", EP, SE, "bad disk", EE, SJ, "{\"a\":[1,2],", "\"b\":\"x\"}", EJ,
            "after"})},
        {"crlf and markers with text after them", defaults,
         SP + "\r\nline\r\n" + EP + "\r\n" + SJ + "{\"k\":1}\n{\"k\":1}\n" + EJ + " tail\n"},
        {"unfinished last lines", defaults, L({SP, "a", EP, SP, "b"}) + EP},
        {"end markers without a start", defaults, EE + "\n" + EP + "\n" + EP},
        {"open JSON block", defaults, SJ + "\n{\"open\":\n\"yes\"}"},
        {"JSON block closed by an unfinished last line", defaults, SJ + "\n{\"a\":1}\n" + EJ},
        {"zero byte", defaults, L({SP, "seen", EP, SP, "cut"}) + EP + std::string(1, '\0') + "\n" + EE + "\n"},
        {"zero byte inside a line", defaults, SP + "\nab" + std::string(1, '\0') + "cd\n" + EP + "\n"},
        {"short lines and empty lines", defaults, "\n\n-\n--\n" + SP + "\n\n" + EP + "\n"},
        {"tags without markers", "not json", "a\nb\n\nc"},
        {"short custom markers", "{\"GUI_TAG_START_PROGRESS\":\"<P\",\"GUI_TAG_END_PROGRESS\":\"P>\"}",
         "<P\nx\nP>\n<P\ny\nP"},
        {"markers of different lengths, one the start of another",
         "{\"GUI_TAG_START_PROGRESS\":\"<\",\"GUI_TAG_END_PROGRESS\":\"<<END\",\"GUI_TAG_START_JSON\":\"[[\"}",
         "<<EN\nx\n<<END\n[[\n{\"a\":\n1}\n<\n<<ENDx"},
    };
    for (const auto& c : extra)
        expect_pieces_match_whole(c.tags, c.output, c.name);
    for (const Case& c : cases())
        expect_pieces_match_whole(defaults, c.output, c.name);
}

// blocks() is the snapshot without OUTPUT; keep_output(false) drops the raw text but not the
// blocks; take() hands the result over and empties the object.
TEST(TaggedOutput, BlocksTakeAndAnOutputNotKept)
{
    const std::string out = L({"x", SP, "p1", EP, SJ, "{\"a\":1}", EJ}) + SP + "\np2\n" + EP;
    const ptree whole = parse_default(out);
    ptree without = whole;
    without.erase("OUTPUT");

    runtime::TaskOutput kept(runtime::GuiTagSet::default_tags_text());
    runtime::TaskOutput dropped(runtime::GuiTagSet::default_tags_text());
    dropped.keep_output(false);
    for (runtime::TaskOutput* t : {&kept, &dropped}) {
        EXPECT_EQ(parse_default(""), t->take()) << "nothing read: the parse of no output";
        // 9 bytes are "x\n" and the first 7 bytes of the progress start marker, so the marker line
        // is completed only by the second add().
        t->add(std::string_view(out).substr(0, 9));
        t->add(std::string_view(out).substr(9));
        EXPECT_EQ(without, t->blocks());
    }
    EXPECT_EQ(whole, kept.snapshot());
    // With output not kept the OUTPUT key is still there, only empty.
    EXPECT_EQ("", dropped.snapshot().get<std::string>("OUTPUT"));
    EXPECT_EQ(whole, kept.take());
    EXPECT_TRUE(kept.snapshot().empty()) << "taken: nothing left";

    // A result given back (a last use that failed) is the one a later
    // take() gives.
    ptree again = parse_default(out);
    kept.give_back(parse_default(out));
    EXPECT_EQ(again, kept.snapshot());
    EXPECT_EQ(again, kept.take());

    // parse() starts over and add() goes on after it.
    kept.parse(L({"y", SP, "q"}));
    kept.add(EP);
    // parse() followed by add() equals one parse of the joined text, so the progress block opened
    // by parse() closes in add().
    EXPECT_EQ(parse_default(L({"y", SP, "q"}) + EP), kept.snapshot());
}

// What a tool that fails without an error block last said: the last line
// outside every block with more than blanks in it, read whole or in pieces
// of any size.
TEST(TaggedOutput, LastLooseLineIsTheLastLineOutsideEveryBlock)
{
    // Longer than max_loose_line, so the expected last line is its first max_loose_line bytes.
    const std::string long_line(1500, 'x');
    const struct {
        const char* name;
        std::string output;
        std::string last;
    } cases[] = {
        {"no output", "", ""},
        {"only blocks", L({SP, "copying", EP, SE, "bad disk", EE, SJ, "{\"a\":1}", EJ}), ""},
        {"a plain line, then blocks", L({"Starting sync", SP, "copying", EP, SE, "bad disk", EE}), "Starting sync"},
        {"the last of several, blank lines and blanks skipped",
         L({"first", SP, "p", EP, "  crashed: no memory \r", "   ", ""}), "crashed: no memory"},
        {"an unfinished last line", L({"first"}) + "last words", "last words"},
        {"an unfinished short last line", L({"first"}) + "ab", "ab"},
        {"an unfinished last marker line", L({"first"}) + SP, "first"},
        {"a line inside an open block does not count", L({"before", SE, "inside"}), "before"},
        {"after a zero byte nothing counts", "seen\n" + std::string(1, '\0') + "unseen\n", "seen"},
        {"a long line is cut", long_line + "\n", std::string(runtime::TaggedReader::max_loose_line, 'x')},
    };
    for (const auto& c : cases) {
        // Each output is fed in pieces of 1, 3 and 4096 bytes and then parsed whole, all expected
        // to give the same line; the "blanks skipped" row shows leading and trailing spaces and a
        // final CR are trimmed.
        for (std::size_t size : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
            runtime::TaskOutput t(runtime::GuiTagSet::default_tags_text());
            for (std::size_t at = 0; at < c.output.size(); at += size)
                t.add(std::string_view(c.output).substr(at, size));
            EXPECT_EQ(c.last, t.last_loose_line()) << c.name << ", pieces of " << size;
        }
        runtime::TaskOutput whole(runtime::GuiTagSet::default_tags_text());
        whole.parse(c.output);
        EXPECT_EQ(c.last, whole.last_loose_line()) << c.name;
        // take() also clears the remembered last line.
        whole.take();
        EXPECT_EQ("", whole.last_loose_line()) << c.name << ": taken";
    }
}
