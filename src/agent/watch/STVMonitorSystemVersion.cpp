/*
 * Maps one boolean preference to a version, and that version to a realtime monitor owned by the
 * caller.
 */
#include "agent/watch/STVMonitorSystemVersion.h"

#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac106.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac107AndLater.h"
#include "common/STVUserDefaults.h"

STVMonitorSystemVersion STVMonitorSystemVersion::current() {
    return fromPreferences(STVUserDefaults::standardUserDefaults());
}

STVMonitorSystemVersion STVMonitorSystemVersion::fromPreferences(
    const STVUserDefaults& preferences) {
    const bool folderLevel =
        preferences.objectForKey(kForceFolderLevelRealtimeMonitorKey).asBool().value_or(false);
    // The two pairs are the ones createMonitor tells apart: 10.6 passes isMac106, 10.7 passes
    // isMac107OrLater, and a preference without a boolean value gives 10.7.
    return folderLevel ? STVMonitorSystemVersion{10, 6} : STVMonitorSystemVersion{10, 7};
}

std::unique_ptr<STVRealtimeFileSystemEventMonitorForMacOSXBase>
STVMonitorSystemVersion::createMonitor(STVDeviceDatabaseConnection* databaseConnection,
                                       const STVDeviceEntry& deviceEntry) const {
    if (isMac106()) {
        return std::make_unique<STVRealtimeFileSystemEventMonitorForMac106>(databaseConnection,
                                                                            deviceEntry);
    }
    if (isMac107OrLater()) {
        return std::make_unique<STVRealtimeFileSystemEventMonitorForMac107AndLater>(
            databaseConnection, deviceEntry);
    }
    // Reached by a version below 10.6, such as the default 0.0, so callers must expect null.
    return nullptr;
}
