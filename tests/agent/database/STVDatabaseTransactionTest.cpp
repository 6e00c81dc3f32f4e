/*
 * Tests scoped transactions on a real SQLite file. Constructing one begins it, commit() keeps its
 * changes, and leaving the scope without a commit drops them; one opened inside another on the
 * same wrapper becomes part of the outer one, whose end decides what is stored. Since beginning
 * can fail, began() has to be asked before anything is written. The second fixture takes that
 * failure to the handlers of the device database and expects their tables to stay as they were.
 */
#include "agent/database/STVDatabaseTransaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <thread>

#include "DeviceDatabaseFixture.h"
#include "agent/database/STVDatabaseWrapper.h"

using database_fixture::DeviceDatabaseTest;
using testing_support::TemporaryFolder;
using Kind = STVDatabaseTransaction::Kind;

namespace {

// Another connection holds the write lock of the file. The first time the wrapper's connection
// waits for it, the lock is released and the wait given up: BEGIN fails, and yet every statement
// after it would find the file free.
class WriteLockReleasedAfterBegin {
  public:
    // The wrapper has to outlive this object, which borrows its connection handle and changes how
    // that handle waits for locks.
    WriteLockReleasedAfterBegin(STVDatabaseWrapper& wrapper, const std::string& path)
        : handle_(wrapper.database()->sqliteHandle()) {
        sqlite3_open_v2(path.c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first
        // write.
        sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // The function has no captures, as a C callback requires, so the other connection is
        // handed over as its argument and must be open by now.
        sqlite3_busy_handler(
            handle_,
            [](void* other, int) {
                // COMMIT frees the file, and the 0 returned next tells SQLite not to try again, so
                // the waiting statement fails as busy although the lock has just gone.
                sqlite3_exec(static_cast<sqlite3*>(other), "COMMIT", nullptr, nullptr, nullptr);
                return 0;
            },
            other_);
    }
    ~WriteLockReleasedAfterBegin() {
        // A connection has a single busy handler, and setting a timeout replaces it. That has to
        // happen before the other connection is closed, because the old handler still points to
        // it. From here on the wrapper waits up to ten seconds for a lock.
        sqlite3_busy_timeout(handle_, 10'000);
        sqlite3_close_v2(other_);
    }

  private:
    sqlite3* handle_;
    sqlite3* other_ = nullptr;
};

// Works on a table with one column. The wrapper is declared last and so is destroyed first, before
// the folder that holds its file.
class STVDatabaseTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto database = std::make_unique<SQLiteDatabase>(path_);
        ASSERT_TRUE(database->open());
        wrapper_ = STVDatabaseWrapper::create(std::move(database));
        ASSERT_TRUE(wrapper_->executeUpdate("CREATE TABLE t (a)"));
    }

    bool insert(long long value) {
        return wrapper_->executeUpdate("INSERT INTO t VALUES (?)", {value});
    }
    // Joins the values without a separator, so 1 and 3 read as "13"; the tests keep to single
    // digits for that reason. NULL shows as "?", and a failed query gives the same empty text as
    // an empty table.
    std::string rows() {
        std::string text;
        auto result = wrapper_->executeQuery("SELECT a FROM t ORDER BY a");
        while (result && result->next()) text += result->stringForColumnIndex(0).value_or("?");
        return text;
    }
    bool outsideAnyTransaction() const {
        // Asks SQLite itself: autocommit is off from BEGIN until COMMIT or ROLLBACK, whatever the
        // C++ objects believe.
        return sqlite3_get_autocommit(wrapper_->database()->sqliteHandle()) != 0;
    }

    TemporaryFolder folder_;
    std::string path_ = folder_ / "test.db";
    std::shared_ptr<STVDatabaseWrapper> wrapper_;
};

TEST_F(STVDatabaseTransactionTest, OnlyACommitKeepsTheChanges) {
    // Leaving the scope early, as an operation that meets an error does.
    auto operation = [&](bool failHalfway) {
        STVDatabaseTransaction transaction(*wrapper_);
        if (!transaction.began()) return false;
        insert(1);
        if (failHalfway) return false;
        insert(2);
        return transaction.commit();
    };
    // The row 1 had been inserted by then; the destructor took it back.
    EXPECT_FALSE(operation(true));
    EXPECT_EQ(rows(), "");
    EXPECT_TRUE(outsideAnyTransaction());
    EXPECT_TRUE(operation(false));
    EXPECT_EQ(rows(), "12");

    STVDatabaseTransaction transaction(*wrapper_);
    // Both runs above ended their transaction, one by rollback and one by commit, so this one is
    // an outermost one again.
    EXPECT_FALSE(transaction.nested());
    ASSERT_TRUE(transaction.commit());
    SQLiteError error;
    // The first commit ended the transaction, so a second call has nothing to end: it reports
    // misuse and leaves the connection as it is.
    EXPECT_FALSE(transaction.commit(&error));  // once only
    EXPECT_EQ(error.code, SQLITE_MISUSE);
    EXPECT_TRUE(outsideAnyTransaction());
}

TEST_F(STVDatabaseTransactionTest, AnInnerTransactionIsASavepointOfTheOuterOne) {
    {
        STVDatabaseTransaction outer(*wrapper_);
        insert(1);
        {
            STVDatabaseTransaction dropped(*wrapper_);
            ASSERT_TRUE(dropped.began());
            EXPECT_TRUE(dropped.nested());
            insert(2);
        }
        {
            STVDatabaseTransaction kept(*wrapper_);
            insert(3);
            ASSERT_TRUE(kept.commit());
        }
        EXPECT_FALSE(outsideAnyTransaction());  // the inner commit stored nothing yet
        ASSERT_TRUE(outer.commit());
    }
    // 1 is from the outer transaction and 3 from the kept one; 2 went with its savepoint, without
    // harm to the 1 written before it.
    EXPECT_EQ(rows(), "13");
    {
        // Destroyed in reverse order, inner before outer, so the savepoint is finished before the
        // transaction around it is rolled back.
        STVDatabaseTransaction outer(*wrapper_);
        STVDatabaseTransaction inner(*wrapper_);
        insert(4);
        ASSERT_TRUE(inner.commit());
    }
    EXPECT_EQ(rows(), "13");  // the outer one dropped what the inner one kept
    EXPECT_TRUE(outsideAnyTransaction());
}

TEST_F(STVDatabaseTransactionTest, AReadInsideAWriteLeavesTheWriteAsItWas) {
    STVDatabaseTransaction outer(*wrapper_);
    insert(1);
    // Taken after the insert, so only the nested read could make a difference to it.
    const auto state = wrapper_->writeState();
    {
        STVDatabaseTransaction read(*wrapper_, Kind::Read);
        ASSERT_TRUE(read.began());
        EXPECT_TRUE(read.nested());
        EXPECT_EQ(rows(), "1");
    }  // ended without a commit, as a read is
    // Nothing was rolled back: what the table handlers know of the file stays true.
    EXPECT_EQ(wrapper_->writeState(), state);
    {
        // A write is accepted inside this read because the outermost transaction is a write; in a
        // read that is itself the outermost one, it would not begin. Its savepoint drops the 2, so
        // 1 and 3 remain.
        STVDatabaseTransaction read(*wrapper_, Kind::Read);
        STVDatabaseTransaction dropped(*wrapper_);  // a savepoint inside the read
        EXPECT_TRUE(dropped.began());
        insert(2);
    }
    insert(3);
    ASSERT_TRUE(outer.commit());
    EXPECT_EQ(rows(), "13");
}

// Each case opens an outer transaction and then tries an inner one. An inner one may not write
// inside a read, join from another thread, or rely on an outer one that is already gone.
TEST_F(STVDatabaseTransactionTest, InnerTransactionsThatCannotJoinDoNotBegin) {
    const struct {
        const char* name;
        Kind outer;
        std::function<bool(STVDatabaseWrapper&)> innerBegins;  // run with the outer one open
        bool begins;
    } cases[] = {
        {"write inside read", Kind::Read,
         [](STVDatabaseWrapper& w) { return STVDatabaseTransaction(w).began(); }, false},
        {"read inside write", Kind::Write,
         [](STVDatabaseWrapper& w) { return STVDatabaseTransaction(w, Kind::Read).began(); }, true},
        {"another thread", Kind::Write,
         [](STVDatabaseWrapper& w) {
             // Starts as true, so the case passes only if the thread really stored false. The join
             // comes before the return because the thread writes to this local.
             bool began = true;
             std::thread([&] { began = STVDatabaseTransaction(w).began(); }).join();
             return began;
         },
         false},
        {"outer one ended by the database", Kind::Write,
         [](STVDatabaseWrapper& w) {
             // Ends the transaction behind the back of the outer object. SQLite would accept a
             // savepoint even now and treat it as a new transaction, so a successful statement
             // alone would not show that the outer one is missing.
             w.executeUpdate("ROLLBACK");
             return STVDatabaseTransaction(w).began();
         },
         false},
    };
    for (const auto& c : cases) {
        // Never committed, and destroyed at the end of each round, so the next case starts with no
        // transaction open. In the last case its destructor finds the transaction already ended.
        STVDatabaseTransaction outer(*wrapper_, c.outer);
        ASSERT_TRUE(outer.began());
        EXPECT_EQ(c.innerBegins(*wrapper_), c.begins) << c.name;
    }
    EXPECT_TRUE(outsideAnyTransaction());
    STVDatabaseTransaction next(*wrapper_);  // nothing is left counted as open
    EXPECT_FALSE(next.nested());
}

TEST_F(STVDatabaseTransactionTest, ATransactionThatDidNotBeginCommitsNothing) {
    // Declared before the transaction, so the handler and the other connection are still there
    // when the transaction is destroyed.
    WriteLockReleasedAfterBegin lock(*wrapper_, path_);
    STVDatabaseTransaction transaction(*wrapper_);
    EXPECT_FALSE(transaction.began());
    EXPECT_FALSE(transaction.commit());
    EXPECT_TRUE(outsideAnyTransaction());
}

// Each operation that writes several rows fails as a whole when its transaction cannot begin,
// rather than store its rows one durable commit at a time.
class TransactionPolicyTest : public DeviceDatabaseTest {};

TEST_F(TransactionPolicyTest, AnOperationWhoseTransactionCannotBeginWritesNothing) {
    addRoot();
    auto folder = add(files_->getRoot(), "Photos", true);
    auto photo = add(folder, "a.jpg", false, 10);
    auto* journal = connection_->eventJournalHandler();
    auto* rules = connection_->fscrHandler();
    // One text with the names and sizes of the files, the numbers of journal entries and rules,
    // and the mount point. It serves for the whole loop, since no operation is expected to change
    // anything.
    const std::string before = sqlite3(
        "SELECT group_concat(name_long || ':' || size) FROM file; SELECT count(*) FROM "
        "eventjournal; SELECT count(*) FROM fscr; SELECT mount_point FROM device");

    const struct {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"addFiles", [&] { files_->addFiles({model(folder->file_id(), "b.jpg", false)}); }},
        {"updateJustChangedFilesSkippingDirectories",
         [&] {
             // A copy with size 99 in place of 10, so a write that got through would show in the
             // snapshot.
             auto changed = *photo;
             changed.setSize(99);
             files_->updateJustChangedFilesSkippingDirectories(
                 {std::make_shared<STVDrivenFile>(changed)}, false);
         }},
        {"removeFiles", [&] { files_->removeFiles({photo}); }},
        {"markFilesAsDeleted", [&] { files_->markFilesAsDeleted({photo}); }},
        {"addEventJournalEntries",
         [&] {
             // Two entries, so a partial write would be possible if they were stored one at a
             // time.
             std::vector<STVEventJournalEntry> entries(2);
             for (auto& e : entries) {
                 e.setEventType(kEventTypeChanged);
                 e.setEventDate(now());
                 e.setFileId(photo->file_id());
             }
             // The handler does not pretend success: it returns 0 when nothing was stored.
             EXPECT_EQ(journal->addEventJournalEntries(entries), 0);
         }},
        {"storeFolderTreeAndReturnResult",
         [&] {
             auto tree = std::make_shared<STVFolderTree>();
             tree->setFolderPath("/media/u/Data/Photos");
             tree->setSelected(true);
             // The result must not list rules as added when none of them reached the table.
             EXPECT_TRUE(rules->storeFolderTreeAndReturnResult(tree).addedNodes().empty());
         }},
        {"updateDeviceEntry",
         [&] {
             auto device = *connection_->deviceHandler()->getDeviceEntry();
             device.setMountPoint("/elsewhere");
             connection_->deviceHandler()->updateDeviceEntry(device);
         }},
    };
    for (const auto& operation : operations) {
        {
            // Made anew for each operation, because the lock is given up at the first wait. The
            // inner scope ends it before the snapshot is read, which restores the normal waiting
            // and closes the second connection.
            WriteLockReleasedAfterBegin lock(*connection_->databaseHandler(), path_);
            operation.run();
        }
        EXPECT_EQ(sqlite3("SELECT group_concat(name_long || ':' || size) FROM file; SELECT "
                          "count(*) FROM eventjournal; SELECT count(*) FROM fscr; SELECT "
                          "mount_point FROM device"),
                  before)
            << operation.name;
    }
}

}  // namespace
