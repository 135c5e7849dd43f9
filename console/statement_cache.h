#pragma once
// The prepared statements of one SQLite connection, kept between requests,
// so that a query asked on every poll is parsed once per connection instead
// of once per request. A cache belongs to its connection: it is used only
// under the lock that guards that connection, and it goes before the
// connection closes.
//
// A statement is lent out as a Lent, which gives it back reset and with
// every parameter cleared: no read stays open on the connection after a
// request, and no request meets the parameters of the one before. SQLite
// prepares a kept statement again by itself after a change of the schema.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace console {

class StatementCache {
    struct Kept {
        std::unique_ptr<SQLite::Statement> statement;
        bool lent = false;
    };

public:
    explicit StatementCache(SQLite::Database& db) : db_(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // A statement lent for one use; given back when it goes.
    class Lent {
    public:
        explicit Lent(Kept& kept);
        ~Lent();
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;

        SQLite::Statement& operator*() const { return *kept_.statement; }
        SQLite::Statement* operator->() const { return kept_.statement.get(); }

    private:
        Kept& kept_;
    };

    // The statement of sql, prepared on first use (raises what preparing
    // raises, and then keeps nothing). std::logic_error when the same
    // statement is lent already: one query cannot run twice at once.
    Lent statement(const char* sql);

private:
    SQLite::Database& db_;
    std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace console
