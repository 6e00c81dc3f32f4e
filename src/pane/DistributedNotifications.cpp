#include "pane/DistributedNotifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include "common/STVLogger.h"

bool postDistributedNotification(const std::string& name) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*connection, kDistributedNotificationsPath);
        object->emitSignal(name).onInterface(kDistributedNotificationsInterface);
        return true;
    } catch (const sdbus::Error& error) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, "",
            "The notification " + name + " was not sent: " + error.getMessage(), false);
        return false;
    }
}
