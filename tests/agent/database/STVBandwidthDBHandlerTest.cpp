// The upload samples' table keeps the newest samples, numbered 1 up from the oldest, on real
// SQLite databases: the handler's own, which has no file, and a file that the sqlite3 tool reads.
#include "agent/database/STVBandwidthDBHandler.h"

#include <gtest/gtest.h>

#include "DatabaseTestSupport.h"
#include "TestEnvironment.h"

namespace {

// Taken from the handler, so that the cases below move with its limit.
constexpr int kKept = STVDBBandwidthTableHandler::kKeptSamples;

// The n-th sample added (from 1): its bytes and milliseconds.
int sizeOfSample(int n) {
    // Sizes start at 5001 and times at 1, so that two columns stored or read the wrong way round
    // would show.
    return 5000 + n;
}
int timeOfSample(int n) {
    return n;
}

TEST(STVBandwidthDBHandlerTest, TheTableKeepsTheNewestSamplesNumberedFromTheOldest) {
    auto handler = STVBandwidthDBHandler::create();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->databaseHandler()->database()->databasePath(), "");
    EXPECT_TRUE(handler->databaseHandler()->tableExists("bandwidth"));
    STVDBBandwidthTableHandler& table = handler->tableHandler();
    EXPECT_EQ(table.count(), 0);
    // A number with no row reads as 0 and is no failure.
    EXPECT_EQ(table.getSizeOnTest(1), 0);
    EXPECT_EQ(table.getTimeOnTest(1), 0);

    // The cases fill one table further and further, so they must stay in rising order of samples
    // added. From kKept + 1 on, each new sample pushes out the oldest and the rest are renumbered
    // from 1.
    const struct {
        int added;   // samples added so far
        int oldest;  // the sample numbered 1
    } cases[] = {{1, 1}, {kKept, 1}, {kKept + 1, 2}, {kKept + 8, 9}};
    int added = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        while (added < c.added) {
            ++added;
            table.addTestWithSize(sizeOfSample(added), timeOfSample(added));
        }
        // With kKept + 8 added and sample 9 the oldest, kKept + 8 - 9 + 1 gives kKept rows.
        const int kept = c.added - c.oldest + 1;
        ASSERT_EQ(table.count(), kept);
        for (int row = 1; row <= kept; ++row) {
            // Row 1 holds the oldest sample kept: where that is sample 9, row 3 holds sample 11,
            // with size 5011 and time 11.
            EXPECT_EQ(table.getSizeOnTest(row), sizeOfSample(c.oldest + row - 1)) << row;
            EXPECT_EQ(table.getTimeOnTest(row), timeOfSample(c.oldest + row - 1)) << row;
        }
        // The numbers just outside the range, one past the last row and 0, have to read as empty
        // too.
        EXPECT_EQ(table.getSizeOnTest(kept + 1), 0);
        EXPECT_EQ(table.getTimeOnTest(0), 0);
    }
}

TEST(STVBandwidthDBHandlerTest, TheTableOnAFileIsWhatTheSqliteToolReads) {
    testing_support::TemporaryFolder folder;
    const std::string file = folder.path() + "/bandwidth.db";
    auto database = std::make_unique<SQLiteDatabase>(file);
    ASSERT_TRUE(database->open());
    auto wrapper = STVDatabaseWrapper::create(std::move(database));
    ASSERT_TRUE(wrapper->executeUpdate(STVBandwidthDBHandler::createBandwidthTableStatement()));
    // This handler is built straight on the wrapper, so the table has to be created before it is
    // used.
    STVDBBandwidthTableHandler table(wrapper);
    const int samples = kKept + 3;
    for (int n = 1; n <= samples; ++n) table.addTestWithSize(sizeOfSample(n), timeOfSample(n));

    std::vector<std::string> expected;
    for (int row = 1; row <= kKept; ++row) {
        // Three samples more than the limit drop samples 1 to 3, so row 1 holds sample 4 and the
        // tool prints "1|5004|4".
        const int n = samples - kKept + row;
        expected.push_back(std::to_string(row) + "|" + std::to_string(sizeOfSample(n)) + "|" +
                           std::to_string(timeOfSample(n)));
    }
    EXPECT_EQ(database_testing::sqlite3(
                  file, "SELECT bandwidth_id, size, time FROM bandwidth ORDER BY bandwidth_id"),
              expected);
    // The tool prints the stored statement and closes it with a semicolon. The comparison with a
    // single line therefore holds only while the handler's statement is one line that ends in a
    // semicolon.
    EXPECT_EQ(database_testing::sqlite3(file, ".schema bandwidth"),
              std::vector<std::string>{STVBandwidthDBHandler::createBandwidthTableStatement()});
}

}  // namespace
