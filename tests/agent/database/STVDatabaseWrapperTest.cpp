/*
 * Tests the wrapper around an SQLite connection: which errors are reported as a broken file, how
 * values and results pass through, how prepared statements are reused and when cached pages are
 * given back. An error that points to a broken file does not reach the delegate at once;
 * processError() leaves a pending report, which is delivered when the main run loop turns. The
 * tests therefore turn the loop before they count calls, also where they expect none.
 */
#include "agent/database/STVDatabaseWrapper.h"

#include <sqlite3.h>

#include <fstream>

#include "DatabaseTestSupport.h"
#include "TestEnvironment.h"

namespace {

using database_testing::turnMainRunLoop;
using testing_support::TemporaryFolder;

// Counts the reports and keeps the address of the wrapper that sent the last one. That address is
// for comparing only, since the wrapper may be gone after the report.
struct CountingDelegate : STVDatabaseWrapperDelegate {
    void databaseHasBeenBrokenForWrapper(STVDatabaseWrapper* wrapper) override {
        ++calls;
        last = wrapper;
    }
    int calls = 0;
    STVDatabaseWrapper* last = nullptr;
};

// A made-up error with a chosen code, so the sorting of errors can be tested without damaging a
// file.
SQLiteError failure(int code) {
    return SQLiteError{code, "test"};
}

// The wrapper gets a plain pointer to the delegate, so delegate_ is declared before it and
// destroyed after it.
class STVDatabaseWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto database = std::make_unique<SQLiteDatabase>(folder_ / "test.db");
        ASSERT_TRUE(database->open());
        wrapper_ = STVDatabaseWrapper::create(std::move(database), &delegate_);
        ASSERT_TRUE(wrapper_);
        ASSERT_TRUE(wrapper_->executeUpdate("CREATE TABLE t (a, b)"));
    }
    // Delivers whatever is still pending while delegate_ exists, so no report is left over for the
    // next test.
    void TearDown() override { turnMainRunLoop(); }

    // Gives -1 when the query fails, so a failure cannot pass for an empty table.
    long long count() {
        auto result = wrapper_->executeQuery("SELECT count(*) FROM t");
        return result && result->next() ? result->bigIntForColumnIndex(0) : -1;
    }

    TemporaryFolder folder_;
    CountingDelegate delegate_;
    std::shared_ptr<STVDatabaseWrapper> wrapper_;
};

TEST_F(STVDatabaseWrapperTest, BrokenFileErrorsFoldIntoOneReportUntilItIsDelivered) {
    for (int i = 0; i < 3; ++i) wrapper_->processError(failure(SQLITE_CORRUPT));
    EXPECT_EQ(delegate_.calls, 0);  // delivered on the main run loop only
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 1);
    EXPECT_EQ(delegate_.last, wrapper_.get());

    // The first report has been delivered, so the next error starts a new one.
    wrapper_->processError(failure(SQLITE_NOTADB));
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 2);
    // The extended code is 522, whose low byte 10 is the primary code SQLITE_IOERR. Comparing the
    // whole number with the primary code would miss it.
    wrapper_->processError(failure(SQLITE_IOERR_SHORT_READ));  // extended codes of I/O errors
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 3);
}

TEST_F(STVDatabaseWrapperTest, OtherErrorsNeverReport) {
    // These codes speak of a statement, a lock, a wrong call or a full disk, and none of them
    // means that the file is damaged.
    for (int code : {SQLITE_CONSTRAINT, SQLITE_BUSY, SQLITE_ERROR, SQLITE_MISUSE, SQLITE_FULL}) {
        wrapper_->processError(failure(code));
    }
    // No error at all is accepted as input and ignored.
    wrapper_->processError(std::nullopt);
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 0);
}

TEST_F(STVDatabaseWrapperTest, WithoutADelegateNothingIsRecorded) {
    wrapper_->setDelegate(nullptr);
    wrapper_->processError(failure(SQLITE_CORRUPT));
    // Set again before the loop turns, so a report kept from the time without a delegate would be
    // delivered now.
    wrapper_->setDelegate(&delegate_);
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 0);
}

TEST_F(STVDatabaseWrapperTest, ClearingTheDelegateWithdrawsThePendingReport) {
    wrapper_->processError(failure(SQLITE_CORRUPT));
    wrapper_->setDelegate(nullptr);
    // The withdrawn report no longer holds the wrapper.
    std::weak_ptr<STVDatabaseWrapper> weak = wrapper_;
    wrapper_.reset();
    EXPECT_TRUE(weak.expired());
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 0);
}

TEST_F(STVDatabaseWrapperTest, APendingReportKeepsItsWrapperAlive) {
    wrapper_->processError(failure(SQLITE_CORRUPT));
    std::weak_ptr<STVDatabaseWrapper> weak = wrapper_;
    wrapper_.reset();
    EXPECT_FALSE(weak.expired());
    // The report held the last reference, so the wrapper stays alive through the call to its
    // delegate and is destroyed once the report is done.
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(STVDatabaseWrapperTest, AFileThatTurnedIntoGarbageIsReportedFromAQuery) {
    // About 25,000 characters of text, so the table takes up more than one page.
    for (long long i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            wrapper_->executeUpdate("INSERT INTO t VALUES (?, ?)", {i, std::string(500, 'x')}));
    }
    {
        // Opening for both reading and writing does not truncate the file, so just the first 100
        // bytes change, which is the length of an SQLite header.
        std::fstream file(folder_ / "test.db", std::ios::in | std::ios::out | std::ios::binary);
        file.write(std::string(100, '\x5a').data(), 100);  // the header
    }
    SQLiteError error;
    auto result = wrapper_->executeQueryAndReturnError(&error, "SELECT * FROM t");
    // The damage may show when the query starts or when its first row is fetched, so both steps
    // write to the same error.
    if (result) result->nextAndReturnError(&error);
    EXPECT_EQ(error.primaryCode(), SQLITE_NOTADB);
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 1);
}

TEST_F(STVDatabaseWrapperTest, BadStatementsFailWithTheirErrorAndNoReport) {
    SQLiteError error;
    EXPECT_FALSE(wrapper_->executeUpdateAndReturnError(&error, "INSERT INTO nowhere VALUES (1)"));
    EXPECT_EQ(error.primaryCode(), SQLITE_ERROR);
    EXPECT_FALSE(wrapper_->executeQueryAndReturnError(&error, "SELEKT"));
    EXPECT_EQ(error.primaryCode(), SQLITE_ERROR);
    // A value short or a value too many: nothing runs.
    EXPECT_FALSE(
        wrapper_->executeUpdateAndReturnError(&error, "INSERT INTO t VALUES (?, ?)", {1LL}));
    // The number of values is checked against the placeholders. SQLite itself would read the
    // missing value as NULL and insert the row (1, NULL), which the count of 0 below rules out.
    EXPECT_EQ(error.primaryCode(), SQLITE_RANGE);
    EXPECT_FALSE(wrapper_->executeUpdate("INSERT INTO t VALUES (?, ?)", {1LL, 2LL, 3LL}));
    EXPECT_FALSE(wrapper_->executeQuery("SELECT * FROM t WHERE a = ?"));
    EXPECT_EQ(count(), 0);
    turnMainRunLoop();
    EXPECT_EQ(delegate_.calls, 0);
}

TEST_F(STVDatabaseWrapperTest, NullReadsAsNothingOrZero) {
    // std::monostate stands for NULL among the values to bind.
    ASSERT_TRUE(wrapper_->executeUpdate("INSERT INTO t VALUES (?, ?)", {std::monostate{}, 5LL}));
    auto result = wrapper_->executeQuery("SELECT a, b FROM t");
    ASSERT_TRUE(result && result->next());
    EXPECT_FALSE(result->stringForColumn("a"));
    // A NULL read as a number looks like a stored 0; isNullForColumn() tells the two apart.
    EXPECT_EQ(result->bigIntForColumn("a"), 0);
    EXPECT_TRUE(result->isNullForColumn("a"));
    EXPECT_EQ(result->bigIntForColumn("b"), 5);
    // The column holds the number 5, which is converted to text on reading.
    EXPECT_EQ(result->stringForColumn("b"), "5");
    // An unknown column gives nothing, just as a NULL does, so a misspelt name does not show up as
    // an error here.
    EXPECT_FALSE(result->stringForColumn("no such column"));
}

// Statements are kept by their text; each use must find one free of the last.
TEST_F(STVDatabaseWrapperTest, KeptStatementsServeOneUseAtATime) {
    for (long long i = 1; i <= 3; ++i) {
        ASSERT_TRUE(wrapper_->executeUpdate("INSERT INTO t VALUES (?, ?)", {i, i * 10}));
    }
    // A failed run leaves the statement ready for the next.
    EXPECT_FALSE(wrapper_->executeUpdate("INSERT INTO t VALUES (?, ?)", {1LL}));
    EXPECT_FALSE(wrapper_->executeUpdate("INSERT INTO nowhere VALUES (?)", {1LL}));

    // The same query again while its first result set is open, and the first one read on while
    // so many other statements ran that it is no longer kept.
    const std::string query = "SELECT b FROM t WHERE a >= ? ORDER BY a";
    auto outer = wrapper_->executeQuery(query, {1LL});
    ASSERT_TRUE(outer && outer->next());
    {
        // The text is the same but the value differs. If the kept statement were shared, binding 3
        // would restart the outer result set, so the second use needs a statement of its own.
        auto inner = wrapper_->executeQuery(query, {3LL});
        ASSERT_TRUE(inner && inner->next());
        EXPECT_EQ(inner->bigIntForColumnIndex(0), 30);
    }
    // A hundred different texts crowd the first query out of the store, while its open result set
    // still needs the statement.
    for (int i = 0; i < 100; ++i) {
        wrapper_->executeQuery("SELECT " + std::to_string(i) + " FROM t")->close();
    }
    // The outer set still stands on its first row, so 10 is read before next() moves on to 20 and
    // 30.
    std::string read = std::to_string(outer->bigIntForColumnIndex(0));
    while (outer->next()) read += "," + std::to_string(outer->bigIntForColumnIndex(0));
    EXPECT_EQ(read, "10,20,30");
    outer->close();

    // A result set closed before its last row leaves no read lock behind: another connection
    // can write.
    wrapper_->executeQuery(query, {1LL})->next();
    // This connection has no busy timeout, so a read lock left behind would make its insert fail
    // at once.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ / "test.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (4, 40)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(count(), 4);
}

// Once work has ended, the pages a connection read and no statement uses go back, when the
// process holds markedly more than after the last hand-back; otherwise they stay, so the next
// burst of work does not read them again.
TEST_F(STVDatabaseWrapperTest, HandingBackUnusedMemoryEmptiesAnIdleCacheOnlyWhenItPays) {
    // Each of the 20,000 rows holds 80 hex digits, 1.6 million bytes in all, so a full read brings
    // the cache above the 1 MB the checks below ask for.
    ASSERT_TRUE(wrapper_->executeUpdate(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO t SELECT i, hex(randomblob(40)) FROM n"));
    ASSERT_EQ(count(), 20000);
    // Asks SQLite how many bytes the page cache of this connection holds at the moment; the last
    // argument, 0, leaves its counters alone.
    const auto cacheBytes = [&] {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(wrapper_->database()->sqliteHandle(), SQLITE_DBSTATUS_CACHE_USED,
                          &current, &highest, 0);
        return current;
    };
    const platform::FreeMemory::Reading before{40 << 20, 30 << 20};
    platform::FreeMemory::Reading reading = before;
    int allocatorHandBacks = 0;
    // The first function returns the local variable reading, so the test decides what the process
    // seems to hold by assigning to it. The second one only counts how often the allocator is
    // asked to give memory back.
    platform::FreeMemory memory(
        8 << 20, [&](bool) { return reading; }, [&] { ++allocatorHandBacks; });
    // Makes the first reading the one that later readings are compared with.
    memory.handBack();

    // The two numbers of a reading lie 10 MB apart at first, and 19 and 20 MB apart in the two
    // cases that hand back. Both gaps have grown by more than the 8 MB given above, by 9 and 10
    // MB.
    const struct {
        const char* what;
        platform::FreeMemory::Reading reading;
        bool handsBack;
    } cases[] = {
        {"nothing grew", before, false},
        {"the process grew", {50 << 20, 31 << 20}, true},
        {"a burst's memory was freed", {40 << 20, 20 << 20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Renews the starting point while reading equals before. The counter is cleared
        // afterwards, so this call does not count towards the case.
        memory.handBack();
        allocatorHandBacks = 0;
        reading = c.reading;
        // Reads the whole table into the cache. The result set is a temporary and ends with this
        // line, so no statement is using the pages any more.
        wrapper_->executeQuery("SELECT sum(length(b)) FROM t")->next();
        // Makes sure there is something to give back; a cache that was small anyway would prove
        // nothing.
        ASSERT_GT(cacheBytes(), 1 << 20);
        // A static call that is given no wrapper, so it has to find the open ones by itself.
        STVDatabaseWrapper::handBackUnusedMemory(memory);
        if (c.handsBack) {
            EXPECT_LT(cacheBytes(), 64 << 10);
        } else {
            EXPECT_GT(cacheBytes(), 1 << 20);
        }
        EXPECT_EQ(allocatorHandBacks, c.handsBack ? 1 : 0);
        // The rows are still readable after the cache was emptied, since the pages come back from
        // the file.
        EXPECT_EQ(count(), 20000);
        // Needed for the next round, whose first hand-back takes this reading as its starting
        // point.
        reading = before;
    }
}

// Given null, the three factories return null instead of an object with nothing behind it, so
// callers have to check the result before using it.
TEST(STVDatabaseWrapperCreateTest, NeedsADatabase) {
    EXPECT_FALSE(STVDatabaseWrapper::create(nullptr));
    EXPECT_FALSE(STVPreparedStatementWrapper::create(nullptr));
    EXPECT_FALSE(STVResultSetWrapper::create(nullptr));
}

}  // namespace
