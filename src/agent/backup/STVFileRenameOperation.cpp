/*
 * Asks the service to move one file from its old path to its new one within a device.
 */
#include "agent/backup/STVFileRenameOperation.h"

STVFileRenameOperation::STVFileRenameOperation(STVService& service)
    : STVServiceFileOperation("Renamed", service) {}

std::string STVFileRenameOperation::dbFileOldPath() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return dbFileOldPath_ ? dbFileOldPath_->text() : std::string();
}

void STVFileRenameOperation::setDbFileOldPath(VolumePath path) {
    setField(dbFileOldPath_, std::optional<VolumePath>(std::move(path)));
}

void STVFileRenameOperation::operationMain() {
    // The base goes first, so the delegate hears the start before any call-back can report the
    // end.
    STVOperation::operationMain();
    service().moveFileWithClient(client(), onSuccess(), onError(), deviceId(), dbFileOldPath(),
                                 dbFileNewPath());
}
