#pragma once

#include <string>

// Notifications between the user's desktop programs that do not come from the agent: D-Bus
// signals on the session bus, without arguments, sent from this path and interface with the
// notification's name as member.
inline constexpr const char* kDesktopNotificationPath = "/com/Stovari/notification";
inline constexpr const char* kDesktopNotificationInterface = "com.Stovari.notification";

// The bus's match rule for the desktop notification `name`, from whichever program sends it.
inline std::string desktopNotificationMatch(const std::string& name) {
    return "type='signal',path='" + std::string(kDesktopNotificationPath) + "',interface='" +
           kDesktopNotificationInterface + "',member='" + name + "'";
}

// The setting "HideDesktopItem" changed: the drive adds or removes its desktop link.
inline constexpr const char* kChangeStateSDriveDesktopIconNotification =
    "changeStateSDriveDesktopIcon";

// The setting "kFinderOverlayEnabledKey" changed: the file-manager badges turn on or off.
inline constexpr const char* kFinderOverlayChangedNotification = "kFinderOverlayChanged";
