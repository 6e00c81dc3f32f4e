#pragma once

#include <string>

#include "agent/backup/STVServiceFileOperation.h"
#include "agent/client/STVService.h"

// "Renamed": moves one file in the service's copy of the volume from its old path to its new.
class STVFileRenameOperation : public STVServiceFileOperation {
  public:
    explicit STVFileRenameOperation(STVService& service = STVService::defaultService());

    std::string dbFileNewPath() const;
    void setDbFileNewPath(std::string path);
    std::string dbFileOldPath() const;
    void setDbFileOldPath(std::string path);

  protected:
    void operationMain() override;

  private:
    std::string dbFileNewPath_;
    std::string dbFileOldPath_;
};
