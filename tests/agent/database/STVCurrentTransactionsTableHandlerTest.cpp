/*
 * Checks the table that ties a transaction id to its file and to the offset it has reached, on a
 * real database file. The tests write through the handler and look at the result through its own
 * reads and through the sqlite3 tool, which opens the file as another process. Where a call must
 * cost no write, the file's count of committed writes is compared before and after.
 */
#include "agent/database/STVCurrentTransactionsTableHandler.h"

#include <gtest/gtest.h>

#include "DatabaseTestSupport.h"
#include "DeviceDatabaseFixture.h"

using database_fixture::DeviceDatabaseTest;

namespace {

class TransactionsTest : public DeviceDatabaseTest {
  protected:
    void SetUp() override {
        // The base opens the connection that the handler comes from, so it has to run first.
        DeviceDatabaseTest::SetUp();
        transactions_ = connection_->transactionsHandler();
    }
    STVCurrentTransactionsTableHandler* transactions_ = nullptr;
};

TEST_F(TransactionsTest, EachTransactionKeepsItsOwnOffset) {
    // The id holds both kinds of quote and a statement of its own: pasted into SQL text it would
    // break the query or empty the table.
    const std::string quoted = "T'2\"; DELETE FROM CurrentTransactions; --";
    transactions_->saveTransactionID("T1", "F1");
    transactions_->saveCurrentChunkOffset(1 << 20, "T1");
    transactions_->saveTransactionID("T1", "F1");  // a second save changes nothing
    transactions_->saveTransactionID(quoted, "F2");
    // This offset is above 4,294,967,295, so a column or variable of 32 bits would cut it.
    transactions_->saveCurrentChunkOffset(5'000'000'000ULL, quoted);

    EXPECT_EQ(sqlite3("SELECT count(*) FROM CurrentTransactions"), "2");
    // Saving T1 again came after this offset was stored, and must not have reset it.
    EXPECT_EQ(transactions_->transactionOffsetForTransactionID("T1"), 1 << 20);
    EXPECT_EQ(transactions_->transactionOffsetForTransactionID(quoted), 5'000'000'000LL);
    EXPECT_EQ(transactions_->currentTransactionIDForFileWithID("F2"), quoted);
    EXPECT_TRUE(transactions_->transactionExists(quoted));
}

TEST_F(TransactionsTest, UnknownTransactionsAndFilesHaveNothingStored) {
    // An empty transaction id or an empty file id stores no row.
    transactions_->saveTransactionID("", "F1");
    transactions_->saveTransactionID("T1", "");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM CurrentTransactions"), "0");
    // An unknown id answers 0, as a row stored at offset 0 would; transactionExists tells the two
    // apart.
    EXPECT_EQ(transactions_->transactionOffsetForTransactionID("T9"), 0);
    EXPECT_FALSE(transactions_->currentTransactionIDForFileWithID("F9"));
    EXPECT_FALSE(transactions_->transactionExists("T9"));

    transactions_->saveTransactionID("T1", "F1");
    transactions_->saveTransactionID("T2", "F2");
    transactions_->clearTransactionTable();
    EXPECT_FALSE(transactions_->transactionExists("T1"));
    EXPECT_FALSE(transactions_->transactionExists("T2"));
    EXPECT_FALSE(transactions_->currentTransactionIDForFileWithID("F1"));
}

// Every finished upload clears the table, nearly always empty then: that must cost no write.
TEST_F(TransactionsTest, ClearingAnEmptyTableWritesNothing) {
    // Opening the database and storing the device row have already committed writes, so the count
    // is above 0. The helper answers -1 when it cannot read the file, which the assertion rules
    // out.
    const auto before = database_testing::committedWrites(path_);
    ASSERT_GT(before, 0);
    transactions_->clearTransactionTable();
    EXPECT_EQ(database_testing::committedWrites(path_), before);
    transactions_->saveTransactionID("T1", "F1");
    transactions_->clearTransactionTable();
    // One write for the save and one for the clearing that found a row.
    EXPECT_EQ(database_testing::committedWrites(path_), before + 2);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM CurrentTransactions"), "0");
}

}  // namespace
