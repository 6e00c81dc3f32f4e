#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/STVDeviceWithBackupInfo.h"
#include "connector/STVError.h"
#include "connector/STVFolderTree.h"

class STVDeviceTransaction;

// The configuring bit set, as the agent's device registry forms it.
enum : uint64_t {
    kConfiguringStatusRegistryNotReady = 0x1,
    kConfiguringStatusBusyWithDevices = 0x2,
    kConfiguringStatusBusy = 0x4,
    kConfiguringStatusWaitsForUser = 0x8,  // the current error says why
    kConfiguringStatusStartFailed = 0x10,  // only with 0x1
};

// Local notifications of the connector (object: the connector); each text is its own name.
inline constexpr const char* kIDeviceConnectorDeviceListChangedNotification =
    "kIDeviceConnectorDeviceListChangedNotification";
// User info: {kIDeviceConnectorDeviceErrorNotificationErrorKey: the error's dictionary}.
inline constexpr const char* kIDeviceConnectorDeviceErrorNotification =
    "kIDeviceConnectorDeviceErrorNotification";
inline constexpr const char* kIDeviceConnectorDeviceErrorNotificationErrorKey =
    "kIDeviceConnectorDeviceErrorNotificationErrorKey";
inline constexpr const char* kIDeviceConnectorDeviceConfigurationStatusChangedNotification =
    "kIDeviceConnectorDeviceConfigurationStatusChangedNotification";
inline constexpr const char* kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification =
    "kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification";

// The device side of the agent, as the settings windows use it: the cached device list and
// configuring state, and the calls that change them.
class IDeviceConnector {
  public:
    using DeviceList = std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>>;

    virtual ~IDeviceConnector() = default;

    // None until a refresh with a logged-in or logged-out agent.
    virtual std::optional<DeviceList> deviceList() = 0;
    virtual uint64_t currentConfiguringStatus() = 0;
    virtual std::optional<std::string> IDOfDeviceWhichIsConfiguredNow() = 0;
    virtual std::optional<std::vector<std::string>> IDsOfDevicesWhichWillBeConfigured() = 0;
    // The error the agent waits on the user for.
    virtual std::optional<STVError> currentError() = 0;
    virtual bool isAllDevicesWasConfigured() = 0;
    virtual void applyDeviceTransaction(const STVDeviceTransaction* transaction) = 0;
    virtual void userNotifiedAboutWaitingOfAction() = 0;
    virtual void retryUserAction() = 0;
    virtual void cancelUserAction() = 0;
    virtual STVFolderTree::Node getFolderTreeForDeviceWithUID(
        const std::optional<std::string>& uid) = 0;
    virtual void updateDeviceListAndPostNotification(bool post) = 0;
    virtual bool isConfiguringOfDeviceWithIDInProgress(const std::optional<std::string>& uid) = 0;
    virtual bool isConfigurationUnavailableForDeviceWithID(
        const std::optional<std::string>& uid) = 0;
    // 0 not yet known, 1 first setup pending, 2 configured.
    virtual int32_t previousConfiguringStatus() = 0;
    virtual void setPreviousConfiguringStatusToConfigured() = 0;
};
