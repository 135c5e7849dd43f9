#pragma once
// Helpers for the console::Repo tests: request trees (repo_requests.h), raw
// SQL on the file, and table-driven steps.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "console/repo.h"
#include "console/tests/repo_requests.h"
#include "runtime/json.h"
#include "runtime/messages.h"

namespace repotest {

using boost::property_tree::ptree;

inline const std::string kDone = runtime::msg::operation_done;
inline const std::string kNotDone = runtime::msg::operation_not_done;

// ptree_to_json without its closing newline.
inline std::string json(const ptree& tree)
{
    std::string text = runtime::ptree_to_json(tree);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Keys of a tree's children in order, joined by commas.
inline std::string keys(const ptree& tree)
{
    std::string out;
    for (const auto& child : tree)
        out += (out.empty() ? "" : ",") + child.first;
    return out;
}

// Values of an array's children in order, joined by commas.
inline std::string values(const ptree& tree, const std::string& key = "")
{
    std::string out;
    for (const auto& child : tree)
        out += (out.empty() ? "" : ",") + (key.empty() ? child.second.data() : child.second.get<std::string>(key, "?"));
    return out;
}

// Raw SQL on the repository file through a second connection.
class Raw {
public:
    explicit Raw(const std::string& path) : path_(path) {}
    long long count(const std::string& sql)
    {
        SQLite::Database db(path_, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }
    std::string text(const std::string& sql)
    {
        SQLite::Database db(path_, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        return q.executeStep() ? (q.getColumn(0).isNull() ? "<NULL>" : q.getColumn(0).getString()) : "<none>";
    }
    void exec(const std::string& sql)
    {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

private:
    std::string path_;
};

// One step of a table-driven test: a request, the expected "success" and
// "response" ("" = any response), and an optional check of the reply.
struct Step {
    std::string what;
    ptree request;
    bool success;
    std::string response;
    std::function<void(const ptree&)> check = nullptr;
};

inline void run_steps(console::Repo& repo, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ptree reply = repo.execute(step.request);
        EXPECT_EQ(step.success ? "true" : "false", reply.get<std::string>("success", "?"))
            << runtime::ptree_to_json(reply);
        if (!step.response.empty()) {
            EXPECT_EQ(step.response, reply.get<std::string>("response", "?"));
        }
        // "success" and "response" always come first.
        auto it = reply.begin();
        ASSERT_TRUE(it != reply.end() && it->first == "success");
        ++it;
        ASSERT_TRUE(it != reply.end() && it->first == "response");
        if (step.check)
            step.check(reply);
    }
}

}  // namespace repotest
