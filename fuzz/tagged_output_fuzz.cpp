// libFuzzer target: arbitrary child output (and "general.tags" text) through
// the tagged-output parser. Never crashes, never throws, keeps the
// invariants checked below, and read piece by piece gives the same result.
//
// Input: first byte selects the markers, the rest is the output.
//   mode 0: the default markers;
//   mode 1: short markers (<J J> <P P> <E E>) that the fuzzer hits easily;
//   mode 2: all markers empty (the "TAG ERROR!!!" case);
//   mode 3: the next byte n, then n bytes of "general.tags" text, then the output.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/tagged_output.h"
#include "runtime/json.h"

using boost::property_tree::ptree;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void check(const std::string& output, const ptree& r)
{
    auto it = r.begin();
    require(it != r.end() && it->first == "OUTPUT" && it->second.data() == output && it->second.empty());
    ++it;
    require(it != r.end() && it->first == "progress" && it->second.data().empty());
    for (const auto& kv : it->second)
        require(kv.first.empty() && kv.second.empty() &&
                (kv.second.data().empty() || kv.second.data().back() == '\n'));
    ++it;
    require(it != r.end() && it->first == "errors" && it->second.data().empty());
    for (const auto& kv : it->second)
        require(kv.first.empty() && kv.second.empty() &&
                (kv.second.data().empty() || kv.second.data().back() == '\n'));
    ++it;
    require(it != r.end() && it->first == "JSON");
    ++it;
    require(it == r.end());
    // The record text that the agent sends must always be writable.
    (void)runtime::ptree_to_json(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static runtime::TaskOutput with_defaults(runtime::GuiTagSet::default_tags_text());
    static const std::string short_tags =
        "{\"GUI_TAG_START_JSON\":\"<J\",\"GUI_TAG_END_JSON\":\"J>\",\"GUI_TAG_START_PROGRESS\":\"<P\","
        "\"GUI_TAG_END_PROGRESS\":\"P>\",\"GUI_TAG_START_ERROR\":\"<E\",\"GUI_TAG_END_ERROR\":\"E>\"}";
    static runtime::TaskOutput with_short(short_tags);

    const int mode = data[0] % 4;
    ++data;
    --size;
    std::string output;
    ptree r;
    switch (mode) {
    case 0:
    case 1: {
        output.assign(reinterpret_cast<const char*>(data), size);
        runtime::TaskOutput& t = mode == 0 ? with_defaults : with_short;
        t.parse(output);
        r = t.snapshot();
        // Read piece by piece, the output gives the same result.
        runtime::TaskOutput pieces(mode == 0 ? runtime::GuiTagSet::default_tags_text() : short_tags);
        const std::size_t step = 1 + output.size() % 7;
        for (std::size_t at = 0; at < output.size(); at += step)
            pieces.add(std::string_view(output).substr(at, step));
        if (!output.empty())
            require(pieces.snapshot() == r);
        break;
    }
    case 2:
        output.assign(reinterpret_cast<const char*>(data), size);
        r = runtime::TaskOutput::build(output, runtime::GuiTagSet());
        require(r.get_child("progress").empty() && r.get_child("errors").empty() &&
                r.get_child("JSON").empty());
        break;
    default: {
        std::size_t n = size > 0 ? data[0] : 0;
        if (size > 0) {
            ++data;
            --size;
        }
        n = n < size ? n : size;
        std::string tags(reinterpret_cast<const char*>(data), n);
        output.assign(reinterpret_cast<const char*>(data) + n, size - n);
        runtime::GuiTagSet set;
        bool ok = runtime::GuiTagSet::from_tags(tags, &set);
        if (!ok)
            require(set.start_json.empty() && set.end_error.empty());
        r = runtime::TaskOutput::build(output, set);
        break;
    }
    }
    check(output, r);
    return 0;
}
