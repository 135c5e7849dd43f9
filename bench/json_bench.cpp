// ptree_to_json on a typical reply (200 task rows of 6 fields) against the
// plain Property Tree JSON writer on the same tree, in the same run. The
// difference is the cost of the two regular-expression passes.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "runtime/json.h"

using boost::property_tree::ptree;

namespace {

// Builds the reply tree: "success" and "response" at the top and a "data" child holding one row
// per index. Each field is chosen from the index by modulo, so the rows differ. For example, i = 0
// gives taskid "1000", agentid "0", "Applying Logs", "running" and a non-empty errors text. Only
// rows where i % 4 == 0 get that errors text; every other row has an empty one.
ptree reply_tree(int rows)
{
    ptree data;
    for (int i = 0; i < rows; ++i) {
        ptree row;
        row.put("taskid", std::to_string(1000 + i));
        row.put("agentid", std::to_string(i % 7));
        row.put("name", i % 3 ? "Sending Logs" : "Applying Logs");
        row.put("status", i % 5 ? "finished" : "running");
        row.put("started", "2024-03-0" + std::to_string(1 + i % 9) + " 12:34:56");
        row.put("errors", i % 4 ? "" : "ORA-00000: none");
        // The empty key makes the writer emit "data" as a JSON array instead of an object.
        data.push_back({"", row});
    }
    ptree tree;
    tree.put("success", "true");
    tree.put("response", "ok");
    tree.add_child("data", data);
    return tree;
}

std::string plain_write_json(const ptree& tree)
{
    std::ostringstream out;
    // The false argument turns off pretty printing, so the baseline output is compact.
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

// Best of several rounds, in microseconds per call.
template <typename F>
double time_per_call(F&& f, int calls, std::size_t& sink)
{
    // Starts far above any real time, so the first round always replaces it.
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            sink += f().size();
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

}  // namespace

int main()
{
    const ptree tree = reply_tree(200);
    // Computed once, only for its byte count. Both MB/s figures divide this same size by
    // microseconds per call, and bytes per microsecond equals MB/s.
    const std::string json = runtime::ptree_to_json(tree);
    std::size_t sink = 0;
    const int calls = 200;
    const double plain = time_per_call([&] { return plain_write_json(tree); }, calls, sink);
    const double ours = time_per_call([&] { return runtime::ptree_to_json(tree); }, calls, sink);
    std::printf("reply tree: 200 rows x 6 fields, %zu bytes of JSON\n", json.size());
    std::printf("write_json (baseline): %10.1f us/call  %8.1f MB/s\n", plain, json.size() / plain);
    std::printf("ptree_to_json:         %10.1f us/call  %8.1f MB/s\n", ours, json.size() / ours);
    std::printf("ratio ptree_to_json / write_json: %.2f\n", ours / plain);
    // Exits with 1 only if no call produced any bytes.
    return sink == 0 ? 1 : 0;
}
