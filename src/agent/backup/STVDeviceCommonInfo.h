/*
 * Plain storage that a writer fills field by field and a reader copies whole. No setter checks or
 * adjusts another field, so totals agree with their parts only if the writer keeps them so, and
 * there is no lock here: sharing one value between threads needs one outside.
 */
#pragma once

#include <cstdint>

// One device's backup progress in counts and sizes (bytes): what is selected, done, left and
// deleted. A new value has every count 0 and both flags false.
class STVDeviceCommonInfo {
  public:
    int64_t fileCount() const { return fileCount_; }
    void setFileCount(int64_t value) { fileCount_ = value; }
    int64_t fileSize() const { return fileSize_; }
    void setFileSize(int64_t value) { fileSize_ = value; }
    int64_t deletedCount() const { return deletedCount_; }
    void setDeletedCount(int64_t value) { deletedCount_ = value; }
    int64_t deletedSize() const { return deletedSize_; }
    void setDeletedSize(int64_t value) { deletedSize_ = value; }
    int64_t remainingSize() const { return remainingSize_; }
    void setRemainingSize(int64_t value) { remainingSize_ = value; }
    int64_t remainingCount() const { return remainingCount_; }
    void setRemainingCount(int64_t value) { remainingCount_ = value; }
    int64_t completedSize() const { return completedSize_; }
    void setCompletedSize(int64_t value) { completedSize_ = value; }
    int64_t completedCount() const { return completedCount_; }
    void setCompletedCount(int64_t value) { completedCount_ = value; }
    bool hasUnscannedFolders() const { return hasUnscannedFolders_; }
    void setHasUnscannedFolders(bool value) { hasUnscannedFolders_ = value; }
    bool isConfiguring() const { return isConfiguring_; }
    void setIsConfiguring(bool value) { isConfiguring_ = value; }

    // Something is left to send.
    bool isActive() const {
        // Counts and sizes are both tested, so one waiting empty file (count 1, size 0) is enough,
        // and so is a pending deletion with nothing to upload. Completed figures and the two flags
        // play no part: 10 completed with 0 remaining and 0 deleted gives false.
        return remainingCount_ > 0 || remainingSize_ > 0 || deletedCount_ > 0 || deletedSize_ > 0;
    }

  private:
    int64_t fileCount_ = 0;
    int64_t fileSize_ = 0;
    int64_t deletedCount_ = 0;
    int64_t deletedSize_ = 0;
    int64_t remainingSize_ = 0;
    int64_t remainingCount_ = 0;
    int64_t completedSize_ = 0;
    int64_t completedCount_ = 0;
    bool hasUnscannedFolders_ = false;
    bool isConfiguring_ = false;
};
