#pragma once

#include <string>

// Broadcasts a notification without object or user info to every program of the user's session
// (a D-Bus signal of that name on kDesktopNotificationPath, kDesktopNotificationInterface). False,
// with a WARN line, when the session bus cannot be reached.

bool postDistributedNotification(const std::string& name);
