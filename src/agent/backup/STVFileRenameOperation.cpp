#include "agent/backup/STVFileRenameOperation.h"

STVFileRenameOperation::STVFileRenameOperation(STVService& service)
    : STVServiceFileOperation("Renamed", service) {}

std::string STVFileRenameOperation::dbFileNewPath() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return dbFileNewPath_;
}

void STVFileRenameOperation::setDbFileNewPath(std::string path) {
    setField(dbFileNewPath_, std::move(path));
}

std::string STVFileRenameOperation::dbFileOldPath() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return dbFileOldPath_;
}

void STVFileRenameOperation::setDbFileOldPath(std::string path) {
    setField(dbFileOldPath_, std::move(path));
}

void STVFileRenameOperation::operationMain() {
    STVOperation::operationMain();
    service().moveFileWithClient(client(), onSuccess(), onError(), deviceId(), dbFileOldPath(),
                                 dbFileNewPath());
}
