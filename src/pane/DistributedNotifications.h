#pragma once

#include <string>

// Broadcasts a notification without object or user info to every program of the user's session
// (a D-Bus signal of that name on kDistributedNotificationsPath,
// kDistributedNotificationsInterface). False, with a WARN line, when the session bus cannot be
// reached.
inline constexpr const char* kDistributedNotificationsPath = "/com/Stovari/notifications";
inline constexpr const char* kDistributedNotificationsInterface = "com.Stovari.notifications";

bool postDistributedNotification(const std::string& name);
