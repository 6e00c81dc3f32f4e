#include "agent/backup/STVFileDeleteOperation.h"

#include "common/STVLogger.h"

STVFileDeleteOperation::STVFileDeleteOperation(STVService& service)
    : STVServiceFileOperation("Deleted", service) {}

std::string STVFileDeleteOperation::filePath() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return filePath_;
}

void STVFileDeleteOperation::setFilePath(std::string filePath) {
    if (filePath != fullLocalFilePath()) setFullLocalFilePath(filePath);
    setField(filePath_, std::move(filePath));
}

void STVFileDeleteOperation::operationMain() {
    STVOperation::operationMain();
    service().deleteFilesWithClient(client(), onSuccess(), onError(), deviceId(), {filePath()});
}

void STVFileDeleteOperation::setFinishedSuccessful(bool successful, std::optional<STVError> error) {
    // Not found there counts as deleted, and is routine: a file deleted before it was ever
    // uploaded, or one that went with its folder.
    if (error && isExecuting() && successful) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelInfo, "", "'" + filePath() + "' is not at the server; nothing to delete.",
            true);
    } else if (error && isExecuting()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "", "Unable to delete '" + filePath() + "' from server.", true);
    }
    STVOperation::setFinishedSuccessful(successful, std::move(error));
}
