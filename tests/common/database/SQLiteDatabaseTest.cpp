/*
 * Exercises the SQLite wrapper against real database files in a temporary folder. A database
 * prepares statements, a statement binds values and runs, and a result set steps through rows and
 * converts columns on request. The tests follow that chain with values of each bound kind, failing
 * statements, early closing and files reached through links. Failures come back as false or an
 * empty result, with the result code in an optional error argument.
 */
#include "common/database/SQLiteDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestEnvironment.h"
#include "common/database/SQLiteResultSet.h"
#include "common/database/SQLiteStatement.h"

namespace {

using testing_support::TemporaryFolder;

class SQLiteDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(database_.open());
        ASSERT_TRUE(execute("CREATE TABLE t (a, b)"));
    }
    // Runs prepare, bind and execute, and stops at the first that fails; the caller learns only
    // that one of them did.
    bool execute(const std::string& sql, const std::vector<SQLiteValue>& values = {}) {
        auto statement = database_.prepareStatement(sql);
        return statement && statement->bindParameters(values) && statement->executeUpdate();
    }

    // Declared before the database because the path is built from it. Members are destroyed in
    // reverse order, so the database goes before its folder does.
    TemporaryFolder folder_;
    SQLiteDatabase database_{folder_ / "test.db"};
};

TEST_F(SQLiteDatabaseTest, ValuesReadBackAsBound) {
    // The moment has a fraction of 123456 microseconds, so the exact comparison below fails if
    // storing it rounds to seconds or milliseconds.
    const auto date = SQLiteDate(std::chrono::microseconds(1'367'403'630'123'456));
    const SQLiteValue values[] = {std::monostate{},      42LL, -7.25, std::string("text"),
                                  SQLiteData{0, 1, 255}, date};
    for (const auto& value : values) {
        ASSERT_TRUE(execute("INSERT INTO t VALUES (?, 1)", {value}));
    }
    // Ordering by rowid returns the rows as they were inserted, so each next() below moves to the
    // following element of the array.
    auto result = database_.executeQuery("SELECT a FROM t ORDER BY rowid");
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->next());
    EXPECT_TRUE(result->columnIndexIsNull(0));
    // A NULL gives an empty optional here, which keeps it apart from an empty string.
    EXPECT_FALSE(result->stringForColumnIndex(0));
    EXPECT_FALSE(result->dateForColumnIndex(0));
    ASSERT_TRUE(result->next());
    EXPECT_EQ(result->longLongIntForColumnIndex(0), 42);
    EXPECT_EQ(result->intForColumnIndex(0), 42);
    EXPECT_TRUE(result->boolForColumnIndex(0));
    ASSERT_TRUE(result->next());
    EXPECT_EQ(result->doubleForColumnIndex(0), -7.25);
    // -7.25 has an exact binary form in both widths, so comparing without a tolerance is sound.
    EXPECT_EQ(result->floatForColumnIndex(0), -7.25f);
    ASSERT_TRUE(result->next());
    EXPECT_EQ(result->stringForColumnIndex(0), "text");
    EXPECT_EQ(result->objectForColumnIndex(0), SQLiteValue(std::string("text")));
    ASSERT_TRUE(result->next());
    // The blob begins with a zero byte, so its length must be carried along and not found by a
    // terminator.
    EXPECT_EQ(result->dataForColumnIndex(0), (SQLiteData{0, 1, 255}));
    ASSERT_TRUE(result->next());
    EXPECT_EQ(result->dateForColumnIndex(0), date);
    // Six rows have been read, so the seventh step must report the end and not an error.
    EXPECT_EQ(result->nextAndReturnError(), SQLiteResultSet::Step::Done);
}

TEST_F(SQLiteDatabaseTest, ColumnsByNameAndOutOfRangeReadAsNull) {
    ASSERT_TRUE(execute("INSERT INTO t VALUES ('x', 2)"));
    auto result = database_.executeQuery("SELECT a AS First, b FROM t");
    ASSERT_TRUE(result && result->next());
    EXPECT_EQ(result->columnIndexForName("first"), 0);
    EXPECT_EQ(result->columnIndexForName("B"), 1);
    EXPECT_EQ(result->columnIndexForName("none"), -1);
    // A failed name lookup gives -1, and passing that on reads as NULL. Index 2 is the first one
    // past the two columns.
    EXPECT_TRUE(result->columnIndexIsNull(-1));
    EXPECT_TRUE(result->columnIndexIsNull(2));
    EXPECT_EQ(result->longLongIntForColumnIndex(7), 0);
}

TEST_F(SQLiteDatabaseTest, NamedParametersBindByName) {
    auto statement = database_.prepareStatement("INSERT INTO t VALUES (:a, @b)");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->parameterCount(), 2);
    // The keys leave out the leading ":" or "@" that the SQL text uses.
    ASSERT_TRUE(statement->bindParameterDictionary({{"a", 1LL}, {"b", std::string("two")}}));
    ASSERT_TRUE(statement->executeUpdate());
    // An unknown name makes the whole call fail and is not skipped.
    EXPECT_FALSE(statement->bindParameterDictionary({{"c", 3LL}}));
    EXPECT_FALSE(statement->bindParameters({1LL, 2LL, 3LL}));  // more values than parameters

    auto result = database_.executeQuery("SELECT b FROM t WHERE a = 1");
    ASSERT_TRUE(result && result->next());
    EXPECT_EQ(result->stringForColumnIndex(0), "two");
}

TEST_F(SQLiteDatabaseTest, ErrorsCarryTheResultCode) {
    SQLiteError error;
    EXPECT_FALSE(database_.prepareStatement("SELEKT nothing", &error));
    EXPECT_EQ(error.primaryCode(), SQLITE_ERROR);

    ASSERT_TRUE(execute("CREATE TABLE u (k PRIMARY KEY)"));
    ASSERT_TRUE(execute("INSERT INTO u VALUES (1)"));
    // Preparing succeeds because SQLite checks the key only when the row is inserted, so the error
    // must come from executing.
    auto statement = database_.prepareStatement("INSERT INTO u VALUES (1)");
    ASSERT_TRUE(statement);
    EXPECT_FALSE(statement->executeUpdate(&error));
    EXPECT_EQ(error.primaryCode(), SQLITE_CONSTRAINT);

    ASSERT_TRUE(database_.beginTransaction());
    EXPECT_FALSE(database_.beginTransaction(&error));  // no nesting
    // The refused second begin must leave the first transaction open, or there would be nothing to
    // roll back.
    EXPECT_TRUE(database_.rollbackTransaction());
}

// The result set must keep what it reads from alive by itself: the statement is closed and
// destroyed and the database closed before the first row is fetched.
TEST_F(SQLiteDatabaseTest, AResultSetOutlivesItsClosedStatement) {
    ASSERT_TRUE(execute("INSERT INTO t VALUES (1, 1)"));
    ASSERT_TRUE(execute("INSERT INTO t VALUES (2, 2)"));
    auto statement = database_.prepareStatement("SELECT a FROM t ORDER BY a");
    auto result = statement->executeQuery();
    statement->close();
    statement.reset();
    database_.close();
    ASSERT_TRUE(result->next());
    ASSERT_TRUE(result->next());
    EXPECT_EQ(result->longLongIntForColumnIndex(0), 2);
    EXPECT_FALSE(database_.goodConnection());
}

TEST_F(SQLiteDatabaseTest, TableNamesCompareWithoutCase) {
    EXPECT_TRUE(database_.tableExists("t"));
    EXPECT_TRUE(database_.tableExists("T"));
    // If the name were pasted into the query text, its quote would end the literal and the OR
    // would match any row.
    EXPECT_FALSE(database_.tableExists("t' OR '1'='1"));
    EXPECT_TRUE(database_.goodConnection());
}

// A database file may come from another user: its schema is not trusted, the connection
// refuses statements that would corrupt the file on purpose, and a link is never followed.
TEST_F(SQLiteDatabaseTest, ConnectionsDistrustTheFileTheyOpen) {
    auto trusted = database_.executeQuery("PRAGMA trusted_schema");
    ASSERT_TRUE(trusted && trusted->next());
    EXPECT_EQ(trusted->longLongIntForColumnIndex(0), 0);
    trusted->close();
    EXPECT_TRUE(execute("PRAGMA writable_schema = ON"));
    EXPECT_FALSE(execute("UPDATE sqlite_master SET sql = 'CREATE TABLE t (x)'"));
    EXPECT_TRUE(database_.tableExists("t"));

    std::filesystem::create_symlink(folder_ / "test.db", folder_ / "link.db");
    std::filesystem::create_directory_symlink(folder_.path(), folder_ / "folder-link");
    // The first path ends in a link, the second passes through a linked folder to a regular file.
    // The database exists behind both, so SQLITE_CANTOPEN comes from the link and not from a
    // missing file.
    for (const std::string& link : {folder_ / "link.db", folder_ / "folder-link/test.db"}) {
        SQLiteDatabase linked(link);
        SQLiteError error;
        EXPECT_FALSE(linked.open(&error, SQLiteDatabase::OpenMode::ExistingOnly)) << link;
        EXPECT_EQ(error.primaryCode(), SQLITE_CANTOPEN) << link;
    }
}

TEST(SQLiteDatabaseOpenTest, OpeningAnExistingFileOnlyNeverCreatesOne) {
    TemporaryFolder folder;
    SQLiteDatabase database(folder / "missing.db");
    SQLiteError error;
    EXPECT_FALSE(database.open(&error, SQLiteDatabase::OpenMode::ExistingOnly));
    EXPECT_EQ(error.primaryCode(), SQLITE_CANTOPEN);
    struct stat info {};
    EXPECT_NE(stat((folder / "missing.db").c_str(), &info), 0);
    // A database that failed to open must refuse to prepare with an error code and not crash on a
    // missing connection.
    EXPECT_FALSE(database.prepareStatement("SELECT 1", &error));
    EXPECT_EQ(error.primaryCode(), SQLITE_MISUSE);
}

}  // namespace
