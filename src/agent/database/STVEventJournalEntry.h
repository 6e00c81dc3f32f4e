#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/VolumePath.h"
#include "common/database/SQLiteValue.h"

inline constexpr const char* kEventTypeCreated = "Created";
inline constexpr const char* kEventTypeChanged = "Changed";
inline constexpr const char* kEventTypeDeleted = "Deleted";
inline constexpr const char* kEventTypeRenamed = "Renamed";
inline constexpr const char* kEventTypeScanned = "Scanned";

// A path as a journal or file row keeps it, read loosely so that an older row's text still names
// its place; none when the row has none.
std::optional<VolumePath> placeInRow(const std::optional<std::string>& text);

// One row of the event journal: a change of a file that waits for the backup engine.
class STVEventJournalEntry {
  public:
    using Text = std::optional<std::string>;

    const Text& eventJournalId() const { return eventJournalId_; }
    void setEventJournalId(Text value) { eventJournalId_ = std::move(value); }
    const Text& eventType() const { return eventType_; }
    void setEventType(Text value) { eventType_ = std::move(value); }
    const std::optional<SQLiteDate>& eventDate() const { return eventDate_; }
    void setEventDate(std::optional<SQLiteDate> value) { eventDate_ = value; }
    const Text& fileId() const { return fileId_; }
    void setFileId(Text value) { fileId_ = std::move(value); }
    const Text& path() const { return path_; }
    void setPath(Text value) { path_ = std::move(value); }
    const Text& originalPath() const { return originalPath_; }
    void setOriginalPath(Text value) { originalPath_ = std::move(value); }
    // The two paths as places on the volume.
    std::optional<VolumePath> place() const { return placeInRow(path_); }
    std::optional<VolumePath> originalPlace() const { return placeInRow(originalPath_); }
    int64_t retryCount() const { return retryCount_; }
    void setRetryCount(int64_t value) { retryCount_ = value; }

    // Entries are the same event when their ids are; an entry without an id equals none.
    bool operator==(const STVEventJournalEntry& other) const;
    std::string description() const;

  private:
    Text eventJournalId_;
    Text eventType_;
    std::optional<SQLiteDate> eventDate_;
    Text fileId_;
    Text path_;
    Text originalPath_;
    int64_t retryCount_ = 0;
};
