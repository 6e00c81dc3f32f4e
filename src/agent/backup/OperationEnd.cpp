#include "agent/backup/OperationEnd.h"

#include "agent/backup/STVOperation.h"
#include "agent/backup/STVRsyncUpdateTransaction.h"

OperationEnd endOf(bool successful, bool cancelled, const std::optional<STVError>& error) {
    // An upload told to stop may still report the success it had.
    if (successful) return OperationEnd::Done;
    if (cancelled || !error || isNetworkFailure(error)) return OperationEnd::RetryLater;
    // Its own domain: a service error with code 0 is a failure, never an obsolete row.
    if (error->domain() == kSTVEventErrorDomain && error->code() == 0)
        return OperationEnd::Obsolete;
    if (error->domain() == kSTVUploadErrorDomain && error->code() == kSTVUploadReadHeldCode)
        return OperationEnd::Held;
    return OperationEnd::Failed;
}

OperationEnd endOf(const STVOperation& operation, const std::optional<STVError>& error) {
    return endOf(operation.finishedSuccessful(), operation.isCancelled(), error);
}

bool isNetworkFailure(const std::optional<STVError>& error) {
    return error && error->domain() == kSTVServiceErrorDomain && error->code() == 2;
}

const char* nameOf(OperationEnd end) {
    switch (end) {
        case OperationEnd::Done:
            return "done";
        case OperationEnd::RetryLater:
            return "retry later";
        case OperationEnd::Obsolete:
            return "obsolete";
        case OperationEnd::Failed:
            return "failed";
        case OperationEnd::Held:
            return "held";
    }
    return "unknown";
}
