#include "agent/database/ConfirmedSequence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "DeviceDatabaseFixture.h"
#include "agent/database/STVDatabaseTransaction.h"

namespace {

class ConfirmedSequenceTest : public database_fixture::DeviceDatabaseTest {
  protected:
    std::string recordFile() const { return records_ + "/" + database_fixture::kDeviceID; }
    void writeRecord(const std::string& text) {
        std::filesystem::create_directories(records_);
        std::ofstream(recordFile(), std::ios::trunc) << text;
    }
    std::string record() const {
        std::ifstream in(recordFile());
        std::string line;
        std::getline(in, line);
        return line;
    }
    void setInFile(int number) { sqlite3("PRAGMA user_version = " + std::to_string(number)); }
    std::string inFile() const { return sqlite3("PRAGMA user_version"); }
    std::unique_ptr<ConfirmedSequence> sequence() {
        return std::make_unique<ConfirmedSequence>(*connection_->databaseHandler(),
                                                   database_fixture::kDeviceID, records_);
    }
    // One settling as the journal's writer makes it: in a transaction, stored or rolled back.
    void settle(ConfirmedSequence& confirmed, bool store) {
        STVDatabaseTransaction transaction(*connection_->databaseHandler());
        ASSERT_TRUE(transaction.began());
        confirmed.settling();
        const bool stored = store && transaction.commit();
        confirmed.settled(stored);
    }

    std::string records_ = tmp() + "/Confirmed";
};

TEST_F(ConfirmedSequenceTest, ATableIsBehindOnlyWhereItsNumberIsBelowTheRecords) {
    struct Case {
        const char* name;
        int inFile;
        std::optional<std::string> record;
        bool behind;
    } cases[] = {
        {"below the record", 3, "00000000000000000005\n", true},
        {"level", 5, "00000000000000000005\n", false},
        {"ahead (written on another computer)", 7, "00000000000000000005\n", false},
        {"no record (never settled here)", 0, std::nullopt, false},
        {"a record that says nothing", 0, "none\n", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::filesystem::remove_all(records_);
        if (each.record) writeRecord(*each.record);
        setInFile(each.inFile);
        EXPECT_EQ(sequence()->tableIsBehind(), each.behind);
    }
}

TEST_F(ConfirmedSequenceTest, EachSettlingRaisesTheNumberInTheFileAndThenTheRecord) {
    auto confirmed = sequence();
    EXPECT_FALSE(confirmed->tableIsBehind());
    settle(*confirmed, true);
    settle(*confirmed, true);
    EXPECT_EQ(inFile(), "2");
    EXPECT_EQ(record(), "00000000000000000002");
    // A settling rolled back leaves both as they were.
    settle(*confirmed, false);
    EXPECT_EQ(inFile(), "2");
    EXPECT_EQ(record(), "00000000000000000002");
    EXPECT_EQ(std::filesystem::status(recordFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The table came back older than the service: settling leaves the number below the record
// until the comparison with the service brings it level, so that an agent that ends before
// that compares again at its next start.
TEST_F(ConfirmedSequenceTest, ATableBehindStaysBehindUntilItCatchesUp) {
    writeRecord("00000000000000000009\n");
    setInFile(4);
    auto confirmed = sequence();
    ASSERT_TRUE(confirmed->tableIsBehind());
    settle(*confirmed, true);
    EXPECT_EQ(inFile(), "4");
    EXPECT_TRUE(sequence()->tableIsBehind());

    {
        STVDatabaseTransaction transaction(*connection_->databaseHandler());
        confirmed->catchingUp();
        confirmed->caughtUp(transaction.commit());
    }
    EXPECT_FALSE(confirmed->behind());
    EXPECT_EQ(inFile(), "9");
    settle(*confirmed, true);
    EXPECT_EQ(inFile(), "10");
    EXPECT_EQ(record(), "00000000000000000010");
    EXPECT_FALSE(sequence()->tableIsBehind());
}

// A record that cannot be written leaves a loss unseen: the user is told once, with where and
// why, and not at every settling; the database's number goes on as before.
TEST_F(ConfirmedSequenceTest, ARecordThatCannotBeWrittenIsToldOnce) {
    // A file where the record's folder would be: no folder can be made there, not even by root.
    std::ofstream(tmp() + "/taken") << "a file\n";
    records_ = tmp() + "/taken/Confirmed";
    auto confirmed = sequence();
    const auto log = testing_support::capturedLog([&] {
        for (int settling = 0; settling < 3; ++settling) settle(*confirmed, true);
    });
    EXPECT_EQ(inFile(), "3");
    EXPECT_EQ(testing_support::occurrences(log, "[WARN]"), 1u) << log;
    EXPECT_EQ(testing_support::occurrences(
                  log, "The record of what the service confirmed cannot be written at " +
                           recordFile() + " (Not a directory)"),
              1u)
        << log;
    EXPECT_EQ(testing_support::occurrences(log, "a disk that loses its last writes"), 1u) << log;
}

}  // namespace
