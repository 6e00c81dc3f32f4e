#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/STVAccountInfo.h"
#include "connector/STVBandwidthOptions.h"
#include "connector/STVCommonInfo.h"
#include "connector/STVDeviceWithBackupInfo.h"
#include "connector/STVError.h"
#include "connector/STVFolderTree.h"

// The agent's vended object as every other program sees it. Each call is synchronous: the
// caller waits for the reply, also where there is no result.
class IDaemonConnection {
  public:
    virtual ~IDaemonConnection() = default;

    // The object that the agent's notifications carry: its port name and ".notification".
    virtual std::string distributedNotificationObject() = 0;
    virtual void performCallback(const std::string& query) = 0;
    // The new id arrives with kIDaemonConnectionAutoLoginUDIDChangedNotification.
    virtual void updateUDIDWithLocation(const std::string& location) = 0;
    virtual std::optional<std::string> udidWithLocation(const std::string& location) = 0;
    virtual void signUpWithFirstName(const std::string& firstName, const std::string& lastName,
                                     const std::string& email, const std::string& password) = 0;
    virtual void loginWithEmail(const std::string& email, const std::string& password) = 0;
    virtual void logout() = 0;
    virtual std::string clientVersion() = 0;
    // The e-mail of the login in progress.
    virtual std::optional<std::string> lastLoginEmail() = 0;
    // Passwords are never kept: always nothing.
    virtual std::optional<std::string> lastPassword() = 0;
    virtual void sendLog(const std::string& message, int32_t logLevel, bool withBacktrace) = 0;
    virtual std::vector<std::shared_ptr<const STVDeviceWithBackupInfo>> deviceList() = 0;
    virtual std::optional<STVAccountInfo> accountInfo() = 0;
    virtual std::shared_ptr<const STVBandwidthOptions> bandwidthOptions() = 0;
    // The share of the connection the backup may use now, in whole percent.
    virtual int32_t currentBandwidth() = 0;
    virtual void updateBandwidthOptions(std::shared_ptr<const STVBandwidthOptions> options) = 0;
    virtual std::shared_ptr<STVCommonInfo> commonInfo() = 0;
    // The configuring bit set; fills in the device being configured, those still to
    // configure and the error the agent waits on.
    virtual uint64_t deviceConfiguringStatusAndIDOfCurrentDevice(
        std::optional<std::string>* currentDeviceID,
        std::optional<std::vector<std::string>>* remainDeviceIDs,
        std::optional<STVError>* currentError) = 0;
    // A missing part does nothing; the others run in this order.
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
    // 0 not yet known, 1 first setup pending, 2 configured.
    virtual int32_t previousConfiguringStatus() = 0;
    virtual void setPreviousConfiguringStatusToConfigured() = 0;
    virtual bool isServerReachable() = 0;
    // 0 logged out (or the login failed), 1 logging in, 2 logged in.
    virtual int32_t connectionStatus() = 0;
};

// The agent's notifications; each text is the constant's own name.
inline constexpr const char* kIDaemonConnectionBecomeAvailableNotification =
    "kIDaemonConnectionBecomeAvailableNotification";
inline constexpr const char* kIDaemonConnectionConnectionStatusChangedNotification =
    "kIDaemonConnectionConnectionStatusChangedNotification";
inline constexpr const char* kIDaemonConnectionLoginErrorNotification =
    "kIDaemonConnectionLoginErrorNotification";
inline constexpr const char* kIDaemonConnectionAccountInfoChangedNotification =
    "kIDaemonConnectionAccountInfoChangedNotification";
inline constexpr const char* kIDaemonConnectionAutoLoginUDIDChangedNotification =
    "kIDaemonConnectionAutoLoginUDIDChangedNotification";
inline constexpr const char* kIDaemonConnectionNewMessageReceivedNotification =
    "kIDaemonConnectionNewMessageReceivedNotification";
inline constexpr const char* kIDaemonConnectionDeviceListChangedNotification =
    "kIDaemonConnectionDeviceListChangedNotification";
inline constexpr const char* kIDaemonConnectionDeviceErrorNotification =
    "kIDaemonConnectionDeviceErrorNotification";
inline constexpr const char* kIDaemonConnectionDeviceConfigurationStatusChangedNotification =
    "kIDaemonConnectionDeviceConfigurationStatusChangedNotification";
inline constexpr const char* kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification =
    "kIDaemonConnectionDevicePreviousConfiguringStatusChangedNotification";
inline constexpr const char* kIDaemonConnectionBandwidthOptionsChangedNotification =
    "kIDaemonConnectionBandwidthOptionsChangedNotification";
inline constexpr const char* kIDaemonConnectionServerReachabilityChanged =
    "kIDaemonConnectionServerReachabilityChanged";
inline constexpr const char* kIDaemonConnectionSTVEventNotification =
    "kIDaemonConnectionSTVEventNotification";
inline constexpr const char* kIDaemonConnectionSTVEventNotificationPathsKey =
    "kIDaemonConnectionSTVEventNotificationPathsKey";
inline constexpr const char* kIDaemonConnectionSTVEventNotificationEventsKey =
    "kIDaemonConnectionSTVEventNotificationEventsKey";

// How each method travels on the bus: its member name and the D-Bus types of its arguments and
// of its results (the result first, then what it fills in). A "v" result holds the value or
// null where the answer may be none; value types travel as their dictionary forms.
struct DaemonConnectionMember {
    std::string_view name;
    std::string_view in;
    std::string_view out;
};

inline constexpr std::array<DaemonConnectionMember, 28> kDaemonConnectionMembers{{
    {"distributedNotificationObject", "", "s"},
    {"performCallback", "s", ""},
    {"updateUDIDWithLocation", "s", ""},
    {"udidWithLocation", "s", "v"},
    {"signUpWithFirstName", "ssss", ""},
    {"loginWithEmail", "ss", ""},
    {"logout", "", ""},
    {"clientVersion", "", "s"},
    {"lastLoginEmail", "", "v"},
    {"lastPassword", "", "v"},
    {"sendLog", "sib", ""},
    {"deviceList", "", "aa{sv}"},
    {"accountInfo", "", "v"},
    {"bandwidthOptions", "", "v"},
    {"currentBandwidth", "", "i"},
    {"updateBandwidthOptions", "v", ""},
    {"commonInfo", "", "v"},
    {"deviceConfiguringStatusAndIDOfCurrentDevice", "", "tvvv"},
    {"enableBackupForDevicesWithIDs", "asasa{sv}", ""},
    {"userNotifiedAboutWaitingOfAction", "", ""},
    {"retryUserAction", "", ""},
    {"cancelUserAction", "", ""},
    {"getFolderTreeForDeviceWithUID", "s", "v"},
    {"isConfigurationUnavailableForDeviceWithID", "s", "b"},
    {"previousConfiguringStatus", "", "i"},
    {"setPreviousConfiguringStatusToConfigured", "", ""},
    {"isServerReachable", "", "b"},
    {"connectionStatus", "", "i"},
}};

// The member of that name; nothing for a name the object does not have.
inline std::optional<DaemonConnectionMember> daemonConnectionMember(std::string_view name) {
    for (const auto& member : kDaemonConnectionMembers)
        if (member.name == name) return member;
    return std::nullopt;
}
