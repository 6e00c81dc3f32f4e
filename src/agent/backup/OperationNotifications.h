#pragma once

// Posted on the main thread by a device's operation manager when an operation starts and 3 s
// after one ends; its user info holds the device's local UID under kUserInfoUDIDKey.
inline constexpr const char* kCurrentProcessingFileChangedNotification =
    "kCurrentProcessingFileChangedNotification";
inline constexpr const char* kUserInfoUDIDKey = "kUserInfoUDIDKey";
