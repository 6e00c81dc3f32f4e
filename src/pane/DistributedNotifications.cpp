/*
 * Emits one D-Bus signal over a session-bus connection opened for that call and dropped on return,
 * turning sdbus errors into a logged false.
 */
#include "pane/DistributedNotifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include "common/STVLogger.h"
#include "connector/DesktopNotifications.h"

bool postDistributedNotification(const std::string& name) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*connection, kDesktopNotificationPath);
        object->emitSignal(name).onInterface(kDesktopNotificationInterface);
        // True tells only that no call threw, not that any program listens.
        return true;
    } catch (const sdbus::Error& error) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "The notification " + name + " was not sent: " + error.getMessage(), false);
        return false;
    }
}
