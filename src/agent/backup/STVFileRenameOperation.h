#pragma once

#include <string>

#include "agent/backup/STVServiceFileOperation.h"
#include "agent/client/STVService.h"

// "Renamed": moves one file in the service's copy of the volume from its old path to its new.
class STVFileRenameOperation : public STVServiceFileOperation {
  public:
    explicit STVFileRenameOperation(STVService& service = STVService::defaultService());

    // Where the file goes on its volume (see setPlace).
    std::string dbFileNewPath() const { return pathText(); }
    // Where it was; taken only while the operation is new.
    std::string dbFileOldPath() const;
    void setDbFileOldPath(VolumePath path);

  protected:
    void operationMain() override;

  private:
    std::optional<VolumePath> dbFileOldPath_;
};
