#include "agent/backup/STVFileDeleteOperation.h"

#include "agent/backup/OperationEnd.h"
#include "agent/client/STVService.h"
#include "common/STVLogger.h"

STVFileDeleteOperation::STVFileDeleteOperation(STVService& service)
    : STVServiceFileOperation("Deleted", service) {}

void STVFileDeleteOperation::operationMain() {
    STVOperation::operationMain();
    service().deleteFilesWithClient(client(), onSuccess(), onError(), deviceId(), {filePath()});
}

void STVFileDeleteOperation::setFinishedSuccessful(bool successful, std::optional<STVError> error) {
    // Not found there counts as deleted, and is routine: a file deleted before it was ever
    // uploaded, or one that went with its folder. A service out of reach is told of by the
    // connection, and the deletion is tried again.
    if (error && isExecuting()) {
        const bool unreachable = isNetworkFailure(error);
        STVLogger::defaultLogger().logWithLevel(
            successful || unreachable ? STVLogLevelInfo : STVLogLevelWarn, "",
            successful ? "'" + filePath() + "' is not at the server; nothing to delete."
                       : "Unable to delete '" + filePath() + "' from server.",
            true);
    }
    STVOperation::setFinishedSuccessful(successful, std::move(error));
}
