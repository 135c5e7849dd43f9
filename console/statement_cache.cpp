#include "console/statement_cache.h"

#include <stdexcept>

namespace console {

StatementCache::Lent::Lent(Kept& kept) : kept_(kept)
{
    if (kept_.lent)
        throw std::logic_error("statement in use already: " + kept_.statement->getQuery());
    kept_.lent = true;
}

StatementCache::Lent::~Lent()
{
    // tryReset answers the error of the last step, which was raised
    // already; the statement is reset all the same.
    kept_.statement->tryReset();
    try {
        kept_.statement->clearBindings();
    } catch (const std::exception&) {
        // Cannot fail for a valid statement.
    }
    kept_.lent = false;
}

StatementCache::Lent StatementCache::statement(const char* sql)
{
    auto found = kept_.find(std::string_view(sql));
    if (found == kept_.end()) {
        auto prepared = std::make_unique<SQLite::Statement>(db_, sql);
        found = kept_.emplace(sql, Kept{std::move(prepared), false}).first;
    }
    return Lent(found->second);
}

}  // namespace console
