// The kept statements of one connection: each use starts reset and unbound
// whatever the one before left, a statement is never lent twice at once, and
// a kept statement answers from the schema of now after another connection
// changed it.

#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "console/statement_cache.h"
#include "tests/testkit/temp_dir.h"

namespace {

const char* const kById = "SELECT v FROM t WHERE id=?";
const char* const kAll = "SELECT v FROM t ORDER BY id";

// A file in write-ahead-log mode with rows 1 "a" and 2 "b", a connection
// whose statements are kept, and another connection that changes the file.
class StatementCacheTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string path = dir / "cache.db";
    SQLite::Database db{path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    console::StatementCache cache{db};
    SQLite::Database other{path, SQLite::OPEN_READWRITE};

    void SetUp() override
    {
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
        db.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    }

    // The rows of kAll, joined: "" when none.
    std::string all()
    {
        const console::StatementCache::Lent query = cache.statement(kAll);
        std::string rows;
        while (query->executeStep())
            rows += query->getColumn(0).getString();
        return rows;
    }
};

TEST_F(StatementCacheTest, EachUseStartsResetAndUnbound)
{
    {
        const console::StatementCache::Lent query = cache.statement(kById);
        query->bind(1, 1);
        ASSERT_TRUE(query->executeStep());
        EXPECT_EQ("a", query->getColumn(0).getString());
    }
    {
        // The parameter of the use before is gone: NULL matches no id.
        const console::StatementCache::Lent query = cache.statement(kById);
        EXPECT_FALSE(query->executeStep());
    }
    {
        // Left with rows unread, which would hold the read open.
        const console::StatementCache::Lent query = cache.statement(kAll);
        ASSERT_TRUE(query->executeStep());
        EXPECT_EQ("a", query->getColumn(0).getString());
    }
    other.exec("UPDATE t SET v='z' WHERE id=1");
    other.exec("INSERT INTO t VALUES (3, 'c')");
    // From the first row again, and with the other connection's commit.
    EXPECT_EQ("zbc", all());
}

TEST_F(StatementCacheTest, AStatementIsNotLentTwiceAtOnce)
{
    {
        const console::StatementCache::Lent first = cache.statement(kById);
        EXPECT_THROW(cache.statement(kById), std::logic_error);
        // Another statement of the same connection is free.
        EXPECT_EQ("ab", all());
    }
    const console::StatementCache::Lent again = cache.statement(kById);
    again->bind(1, 2);
    ASSERT_TRUE(again->executeStep());
    EXPECT_EQ("b", again->getColumn(0).getString());
}

TEST_F(StatementCacheTest, KeptStatementsFollowSchemaChangesOfAnotherConnection)
{
    EXPECT_EQ("ab", all());
    // The same names in another order, the rows made anew.
    other.exec("DROP TABLE t");
    other.exec("CREATE TABLE t (v TEXT, extra TEXT, id INTEGER PRIMARY KEY)");
    other.exec("INSERT INTO t (id, v) VALUES (7, 'new')");
    EXPECT_EQ("new", all());
    {
        const console::StatementCache::Lent query = cache.statement(kById);
        query->bind(1, 7);
        ASSERT_TRUE(query->executeStep());
        EXPECT_EQ("new", query->getColumn(0).getString());
    }
    // A statement that cannot be prepared yet is not kept as a failure.
    const char* const later = "SELECT count(*) FROM u";
    EXPECT_THROW(cache.statement(later), SQLite::Exception);
    other.exec("CREATE TABLE u (x)");
    const console::StatementCache::Lent query = cache.statement(later);
    ASSERT_TRUE(query->executeStep());
    EXPECT_EQ(0, query->getColumn(0).getInt());
}

}  // namespace
