/*
 * Passes three kinds of watcher notice on to the base class: lost changes go straight to its
 * report, a folder with changed contents goes to its folder test, and a changed root goes to its
 * root test.
 */
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac106.h"

STVRealtimeFileSystemEventMonitorForMac106::STVRealtimeFileSystemEventMonitorForMac106(
    STVDeviceDatabaseConnection* databaseConnection, STVDeviceEntry deviceEntry)
    : STVRealtimeFileSystemEventMonitorForMacOSXBase(databaseConnection, std::move(deviceEntry)) {}

// One bit for each of the three callbacks overridden here, so the mask and the overrides have to
// change together.
unsigned STVRealtimeFileSystemEventMonitorForMac106::takenCallbacks() const {
    return kChangeOfRootDirectory | kChangeOfContentsInDirectory |
           kEventsWereDroppedInRootDirectory;
}

void STVRealtimeFileSystemEventMonitorForMac106::
    didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                        const std::string& path, bool dropped) {
    reportChangesLost(path, dropped);
}

void STVRealtimeFileSystemEventMonitorForMac106::didDetectChangeOfRootDirectoryAtPath(
    STVAppleFSEventWatcher*, const std::string& path) {
    // Paths that belong to no selected folder are dropped.
    if (pathIsFSPathOfSelectedFolder(path)) testRootDirectoryAtSavedFSPath(path);
}

void STVRealtimeFileSystemEventMonitorForMac106::didDetectChangeOfContentsInDirectoryAtPath(
    STVAppleFSEventWatcher*, const std::string& path, bool) {
    reportFolderTest(path);
}
