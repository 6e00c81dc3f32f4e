#pragma once

#include <memory>
#include <string>

#include "agent/database/STVDrivenFile.h"

// A move or rename seen on disk: the row of the item as it was, and the database path it has
// now.
class STVFileMovingInformation {
  public:
    STVFileMovingInformation(std::shared_ptr<STVDrivenFile> drivenFile,
                             std::string destinationDBPath)
        : drivenFile_(std::move(drivenFile)), destinationDBPath_(std::move(destinationDBPath)) {}

    const std::shared_ptr<STVDrivenFile>& drivenFile() const { return drivenFile_; }
    const std::string& destinationDBPath() const { return destinationDBPath_; }

  private:
    std::shared_ptr<STVDrivenFile> drivenFile_;
    std::string destinationDBPath_;
};
