// console::Repo: the actions of the task store, read from their requests
// and handed to the TaskStore.

#include "console/repo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "console/repo_rows.h"

namespace console {

using namespace repo_rows;

namespace {

// A console task id of par.displayed-tasks as SQLite would match it against
// the integer column id (blanks around it allowed); false when it is not one.
bool parse_id(const std::string& item, long long& id)
{
    const char* begin = item.c_str();
    char* end = nullptr;
    errno = 0;
    id = std::strtoll(begin, &end, 10);
    if (end == begin || errno != 0)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    return *end == '\0';
}

// The ids of par.displayed-tasks, sorted.
std::vector<long long> displayed_ids(const ptree& request)
{
    const std::string list = par(request, "displayed-tasks");
    std::vector<long long> displayed;
    std::string item;
    for (std::size_t begin = 0; begin < list.size();) {
        const std::size_t comma = std::min(list.find(',', begin), list.size());
        item.assign(list, begin, comma - begin);
        long long id = 0;
        if (parse_id(item, id))
            displayed.push_back(id);
        begin = comma + 1;
    }
    std::sort(displayed.begin(), displayed.end());
    return displayed;
}

// The rows that a request names shown finished, in its par.displayed-tasks.
TaskStore::ShownFinished shown_in(const ptree& request)
{
    auto displayed = std::make_shared<const std::vector<long long>>(displayed_ids(request));
    return [displayed](long long id) { return std::binary_search(displayed->begin(), displayed->end(), id); };
}

}  // namespace

void Repo::init_repo(const ptree&, ptree& reply)
{
    tasks_.init(reply);
}

void Repo::purge_repo(const ptree& request, ptree& reply)
{
    tasks_.purge(whole(request, "days", 0), reply);
}

void Repo::autopurge(const ptree& request, ptree& reply)
{
    tasks_.autopurge(whole(request, "count", 0), reply);
}

void Repo::push_tasks(const ptree& request, ptree& reply)
{
    const std::vector<TaskRecordText::Stored> pushed = TaskRecordText::pushed_tree(request.get_child("par.tasks"));
    tasks_.store(par(request, "agent_id"), pushed, reply);
}

void Repo::get_task_updates(const ptree& request, ptree& reply)
{
    const long long limit = whole(request, "limit", -1);  // empty: no limit
    tasks_.updates_tree(limit, shown_in(request), reply);
}

std::vector<Repo::TaskElement> Repo::task_elements(const ptree& request)
{
    const long long limit = whole(request, "limit", -1);
    return tasks_.elements(limit, shown_in(request));
}

void Repo::last_updates(const ptree&, ptree& reply)
{
    tasks_.last_updates(reply);
}

}  // namespace console
