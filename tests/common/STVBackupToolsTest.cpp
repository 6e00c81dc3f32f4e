/*
 * Runs the backup progress calculation over a table of inputs and checks both the percentage and
 * whether the error about more than 100% is logged. The single test calls the function for each
 * row while the log is captured, then compares result and log with that row.
 */
#include "common/STVBackupTools.h"

#include <cstdint>
#include <limits>

#include "TestEnvironment.h"

using testing_support::capturedLog;
using testing_support::occurrences;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const char kTooMuch[] = "[ERROR] Backup progress was greater than 100%";

struct Progress {
    const char* what;
    int64_t backupedSize, toBackupSize, backupedCount, toBackupCount;
    double expected;
    bool logsError;
};

// Expected shares follow 100 * (backupedSize + backupedCount) / (toBackupSize + toBackupCount),
// held between 0 and 100; a zero total gives 0 without an error. For the huge totals that is (kMax
// / 2 + 0) / (kMax + kMax), a quarter.
const Progress kProgress[] = {
    {"nothing to back up", 0, 0, 0, 0, 0.0, false},
    {"files without bytes still count", 0, 0, 3, 4, 75.0, false},
    {"bytes and files counted together", 100, 100, 0, 1, 100.0 * 100 / 101, false},
    {"all done", 50, 50, 2, 2, 100.0, false},
    {"sizes over the total", 101, 100, 1, 1, 100.0, true},
    {"counts over the total", 0, 0, 5, 4, 100.0, true},
    {"done without a total", 10, 0, 0, 0, 0.0, false},
    // Sums beyond 64 bits must neither wrap to a negative total nor lose the excess.
    {"huge totals", kMax / 2, kMax, 0, kMax, 25.0, false},
    {"huge and complete", kMax, kMax, kMax, kMax, 100.0, false},
    {"huge and over", kMax, kMax - 1, kMax, kMax, 100.0, true},
    {"negative counts never give a negative share", -5, 10, 0, 0, 0.0, false},
};

}  // namespace

TEST(STVBackupToolsTest, ProgressCountsFilesAndBytesTogetherAndStopsAtOneHundred) {
    for (const auto& c : kProgress) {
        SCOPED_TRACE(c.what);
        double progress = 0;
        std::string log = capturedLog([&] {
            progress = STVBackupTools::progressWithBackupedSize(c.backupedSize, c.toBackupSize,
                                                                c.backupedCount, c.toBackupCount);
        });
        EXPECT_DOUBLE_EQ(progress, c.expected);
        EXPECT_EQ(occurrences(log, kTooMuch), c.logsError ? 1u : 0u) << log;
    }
}
