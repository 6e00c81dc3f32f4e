#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVFileUpdateInformation.h"

// The file table as the file watcher and the backup engine use it.
class IFileDBAccessor {
  public:
    using File = std::shared_ptr<STVDrivenFile>;
    using Files = std::vector<File>;

    virtual ~IFileDBAccessor() = default;
    virtual void updateFile(const STVFileUpdateInformation& information) = 0;
    // The rows stored: not those refused, nor those whose path another row already holds;
    // nothing when the write failed as a whole (the volume full, say).
    virtual std::optional<Files> addFiles(const Files& files) = 0;
    virtual void removeFiles(const Files& files) = 0;
    virtual Files filesWithParentID(const std::string& parentID) = 0;
    virtual File fileWithParentID(const std::string& parentID, const std::string& longName) = 0;
    virtual Files getUnscannedFolders() = 0;
    virtual void updateScannedStatusForDrivenFile(const STVDrivenFile& file) = 0;
};
