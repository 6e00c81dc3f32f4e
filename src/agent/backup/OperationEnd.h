#pragma once

#include <optional>

#include "connector/STVError.h"

class STVOperation;

// How an operation's end settles its journal row: the one reading of an ended operation.
enum class OperationEnd {
    // The service has the change: the row is applied to the file table and goes.
    Done,
    // The row stays as it was, its tries unchanged, and is taken again: the service was out of
    // reach (the next fetch is held back a moment), the operation was cancelled, or it failed
    // without saying why.
    RetryLater,
    // The row goes unapplied: a newer change of its file makes it needless.
    Obsolete,
    // The row counts a try, and is dropped after its last.
    Failed,
    // Its file system held a read of the file: the row rests as after a failure but counts no
    // try, so that it is tried again for as long as that lasts.
    Held,
};

OperationEnd endOf(bool successful, bool cancelled, const std::optional<STVError>& error);
OperationEnd endOf(const STVOperation& operation, const std::optional<STVError>& error);

// The service could not be reached (also how a request that meets a kept-alive connection the
// service has just closed fails once).
bool isNetworkFailure(const std::optional<STVError>& error);

const char* nameOf(OperationEnd end);
