#pragma once
// Small helpers shared by the files of console::Repo: reading parameters,
// turning result rows into reply objects, building replies.

#include <initializer_list>
#include <string>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <boost/property_tree/ptree.hpp>

#include "console/repo.h"
#include "runtime/messages.h"

namespace console {
namespace repo_rows {

using ptree = boost::property_tree::ptree;

// Text of an optional parameter "par.NAME" ("" when absent).
inline std::string par(const ptree& request, const std::string& name)
{
    return request.get<std::string>("par." + name, "");
}

// Binds the optional parameters names, in order, from index first on;
// returns the index after the last.
inline int bind_pars(SQLite::Statement& statement, const ptree& request,
                     std::initializer_list<const char*> names, int first = 1)
{
    for (const char* name : names)
        statement.bind(first++, par(request, name));
    return first;
}

// Text of a required parameter; raises the settings-tree library's error
// ("No such node (par.NAME)") when absent.
inline std::string required(const ptree& request, const std::string& name)
{
    return request.get<std::string>("par." + name);
}

// A whole number parameter: default when absent or empty; raises the
// settings-tree library's conversion error when not a whole number.
inline long long whole(const ptree& request, const std::string& name, long long fallback)
{
    auto node = request.get_child_optional("par." + name);
    if (!node || node->data().empty())
        return fallback;
    return request.get<long long>("par." + name);
}

// Text of a column; NULL gives null_text.
inline std::string text(const SQLite::Column& column, const char* null_text = "")
{
    if (column.isNull())
        return null_text;
    return column.getString();
}

// Sets key (taken literally, never as a path) to value, in place when the
// key exists, else at the end.
inline void set(ptree& tree, const std::string& key, const std::string& value)
{
    tree.put(ptree::path_type(key, '\0'), value);
}

// One object of every column of the current row by its name.
inline ptree row_object(SQLite::Statement& statement, const char* null_text = "")
{
    ptree object;
    for (int i = 0; i < statement.getColumnCount(); ++i)
        set(object, statement.getColumnName(i), text(statement.getColumn(i), null_text));
    return object;
}

// Appends an unnamed element to an array node.
inline void append(ptree& array, const ptree& element)
{
    array.push_back(ptree::value_type("", element));
}

inline void append_text(ptree& array, const std::string& value)
{
    array.push_back(ptree::value_type("", ptree(value)));
}

// Marks reply as done.
inline void done(ptree& reply)
{
    reply.put("success", "true");
    reply.put("response", runtime::msg::operation_done);
}

// Marks reply as done with "data" an array of the one object.
inline void done_with(ptree& reply, const ptree& object)
{
    ptree data;
    append(data, object);
    done(reply);
    reply.add_child("data", data);
}

// Marks reply as done with "data" [{"id": id}], the answer to a new row.
inline void done_with_id(ptree& reply, const std::string& id)
{
    ptree element;
    element.put("id", id);
    done_with(reply, element);
}

// Splits a comma list; empty items are skipped.
inline std::vector<std::string> split_list(const std::string& list)
{
    std::vector<std::string> items;
    std::string item;
    for (char c : list) {
        if (c == ',') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty())
        items.push_back(item);
    return items;
}

}  // namespace repo_rows
}  // namespace console
