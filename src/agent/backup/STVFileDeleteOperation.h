#pragma once

#include <string>

#include "agent/backup/STVServiceFileOperation.h"
#include "agent/client/STVService.h"

// "Deleted": removes one file from the service's copy of the volume.
class STVFileDeleteOperation : public STVServiceFileOperation {
  public:
    explicit STVFileDeleteOperation(STVService& service = STVService::defaultService());

    // The path of the file to delete on its volume (see setPlace).
    std::string filePath() const { return pathText(); }

  protected:
    void operationMain() override;
    // Logs a failure, also one that counts as success.
    void setFinishedSuccessful(bool successful, std::optional<STVError> error) override;
};
