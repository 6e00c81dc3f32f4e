#pragma once

#include <string>

#include "agent/backup/STVServiceFileOperation.h"
#include "agent/client/STVService.h"

// "Deleted": removes one file from the service's copy of the volume.
class STVFileDeleteOperation : public STVServiceFileOperation {
  public:
    explicit STVFileDeleteOperation(STVService& service = STVService::defaultService());

    std::string filePath() const;
    // Also shows the path as the file being processed.
    void setFilePath(std::string filePath);

  protected:
    void operationMain() override;
    // Logs a failure, also one that counts as success.
    void setFinishedSuccessful(bool successful, std::optional<STVError> error) override;

  private:
    std::string filePath_;
};
