#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/database/SQLiteValue.h"

// What a finished upload knows of its file. The synchronized date is set only when the upload
// succeeded, so a row is never marked backed up by a failed one.
class STVFileUpdateInformationSource {
  public:
    virtual ~STVFileUpdateInformationSource() = default;
    virtual std::optional<std::string> fileMD5() const = 0;
    virtual std::optional<SQLiteDate> fileModificationDate() const = 0;
    virtual uint64_t fileSize() const = 0;
    // What no program can set back, seen with the size and date; nothing where not known.
    virtual std::optional<SQLiteDate> fileChangeDate() const { return std::nullopt; }
    virtual std::optional<uint64_t> fileInode() const { return std::nullopt; }
    virtual std::optional<SQLiteDate> synchronized() const = 0;
    virtual void setSynchronized(std::optional<SQLiteDate> date) = 0;
};
