/*
 * Turns the done and expected amounts of a backup into one percentage.
 */
#include "common/STVBackupTools.h"

#include "common/STVLogger.h"

// With 50 of 100 bytes and 1 of 2 files, done is 51 and total 102, which gives 50.0.
double STVBackupTools::progressWithBackupedSize(int64_t backupedSize, int64_t toBackupSize,
                                                int64_t backupedCount, int64_t toBackupCount) {
    // Sums of two 64-bit numbers need 65 bits.
    __extension__ using Sum = __int128;
    Sum done = Sum(backupedCount) + backupedSize;
    Sum total = Sum(toBackupCount) + toBackupSize;
    // Keeps the division below from a zero total; negative sums also read as no progress.
    if (total <= 0 || done <= 0) return 0.0;
    if (done > total) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "",
                                                "Backup progress was greater than 100%", true);
        return 100.0;
    }
    return static_cast<double>(static_cast<long double>(done) / static_cast<long double>(total) *
                               100.0L);
}
