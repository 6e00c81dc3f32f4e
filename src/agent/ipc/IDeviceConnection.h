#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/STVCommonInfo.h"
#include "connector/STVDeviceWithBackupInfo.h"
#include "connector/STVError.h"
#include "connector/STVFolderTree.h"

// The agent's device list and device commands as the IPC server uses them. Calls run on the
// caller's thread. The adapter re-posts its manager's changes as local notifications with
// itself as the object (the names keep their historical single "n").
class IDeviceConnection {
  public:
    static constexpr const char* kIDeviceConectionDeviceListChangedNotification =
        "kIDeviceConectionDeviceListChangedNotification";
    static constexpr const char* kIDeviceConectionDeviceErrorNotification =
        "kIDeviceConectionDeviceErrorNotification";
    // The error's dictionary form, in the device-error notification's user info.
    static constexpr const char* kIDeviceConectionDeviceErrorNotificationErrorKey =
        "kIDeviceConectionDeviceErrorNotificationErrorKey";
    static constexpr const char* kIDeviceConectionDeviceConfigurationStatusChangedNotification =
        "kIDeviceConectionDeviceConfigurationStatusChangedNotification";
    static constexpr const char*
        kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification =
            "kIDeviceConectionDevicePreviousConfiguringStatusChangedNotification";

    virtual ~IDeviceConnection() = default;

    virtual std::shared_ptr<STVCommonInfo> commonInfo() = 0;
    // Never missing: empty without devices.
    virtual std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> deviceList() = 0;
    virtual std::uint64_t deviceConfiguringStatusAndIDOfCurrentDevice(
        std::optional<std::string>* currentDeviceID,
        std::optional<std::vector<std::string>>* remainDeviceIDs,
        std::optional<STVError>* currentError) = 0;
    // Enables, then disables, then sets folder trees; a missing part is skipped.
    virtual void enableBackupForDevicesWithIDs(
        const std::optional<std::vector<std::string>>& enable,
        const std::optional<std::vector<std::string>>& disable,
        const std::optional<std::map<std::string, STVFolderTree::Node>>& folderTrees) = 0;
    virtual void userNotifiedAboutWaitingOfAction() = 0;
    virtual void retryUserAction() = 0;
    virtual void cancelUserAction() = 0;
    virtual STVFolderTree::Node getFolderTreeForDeviceWithUID(
        const std::optional<std::string>& uid) = 0;
    virtual bool isConfigurationUnavailableForDeviceWithID(
        const std::optional<std::string>& uid) = 0;
    virtual int32_t previousConfiguringStatus() = 0;
    virtual void setPreviousConfiguringStatusToConfigured() = 0;
};
