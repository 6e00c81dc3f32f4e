#pragma once

#include <optional>

#include "connector/STVError.h"

class STVOperation;

// Hears an operation's start, progress and finish (the operation manager). Calls come on the
// thread that caused them: start on the queue's thread, finish and progress on the thread of
// the work's call-back.
class STVOperationDelegate {
  public:
    virtual ~STVOperationDelegate() = default;
    virtual void operationDidStart(STVOperation& operation) = 0;
    virtual void operationDidFinish(STVOperation& operation,
                                    const std::optional<STVError>& error) = 0;
    virtual void operationProgressChanged(STVOperation& operation) = 0;
};
