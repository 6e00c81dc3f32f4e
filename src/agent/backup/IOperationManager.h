#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connector/STVError.h"

class STVOperation;
class STVOperationManager;

// What the event dispatcher asks of a device's operation manager.
class IOperationManager {
  public:
    virtual ~IOperationManager() = default;
    virtual void addOperation(std::shared_ptr<STVOperation> operation) = 0;
    virtual void cancelFileOperationsWithFileId(const std::string& fileId) = 0;
};

// What a device's operation manager tells the event dispatcher.
class IOperationManagerDelegate {
  public:
    virtual ~IOperationManagerDelegate() = default;
    virtual void operationManagerDidFinishExecuteOperation(
        STVOperationManager& manager, STVOperation& operation,
        const std::optional<STVError>& error) = 0;
    virtual void didChangedOperationInformationOfOperationManager(STVOperationManager& manager) = 0;
};
