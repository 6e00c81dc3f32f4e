#pragma once

#include <memory>
#include <string>

#include "agent/database/STVFileUpdateInformationSource.h"

// The result of one upload on its way to the file's row; it keeps its source alive until the
// row has been written.
class STVFileUpdateInformation {
  public:
    STVFileUpdateInformation(std::string fileId,
                             std::shared_ptr<STVFileUpdateInformationSource> infoSource)
        : fileId_(std::move(fileId)), infoSource_(std::move(infoSource)) {}

    const std::string& fileId() const { return fileId_; }
    const std::shared_ptr<STVFileUpdateInformationSource>& infoSource() const {
        return infoSource_;
    }

  private:
    std::string fileId_;
    std::shared_ptr<STVFileUpdateInformationSource> infoSource_;
};
