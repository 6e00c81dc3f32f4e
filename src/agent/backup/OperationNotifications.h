#pragma once

// Posted on the main thread by a device's operation manager when an operation starts and 3 s
// after one ends; its user info holds the device's local UID under kUserInfoUDIDKey.
inline constexpr const char* kCurrentProcessingFileChangedNotification =
    "kCurrentProcessingFileChangedNotification";
inline constexpr const char* kUserInfoUDIDKey = "kUserInfoUDIDKey";
// Present, YES, only while an operation runs.
inline constexpr const char* kUserInfoIsActive = "kUserInfoIsActive";
// The running operation's file, when it has one.
inline constexpr const char* kUserInfoCurrentProcessingFileFullLocalPath =
    "kUserInfoCurrentProcessingFileFullLocalPath";
