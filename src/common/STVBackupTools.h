#pragma once

#include <cstdint>

// Figures about a backup that the settings window and the tray app show.
class STVBackupTools {
  public:
    STVBackupTools() = delete;

    // The backup's progress from 0.0 to 100.0, files and bytes counted together so that files
    // without bytes still move it. Totals that are exceeded give 100.0 and an ERROR line.
    static double progressWithBackupedSize(int64_t backupedSize, int64_t toBackupSize,
                                           int64_t backupedCount, int64_t toBackupCount);
};
