#pragma once

#include <memory>
#include <string>

#include "agent/database/STVDeviceEntry.h"

class STVDeviceDatabaseConnection;
class STVRealtimeFileSystemEventMonitorForMacOSXBase;
class STVUserDefaults;

// The system version the file watcher chooses its realtime monitor by. The monitors were made
// for two generations of one event facility: the folder-level one ("10.6") and the file-level
// one ("10.7 and later"); older versions have neither. On Linux both run on inotify, so the
// version stands in for that choice: the file-level monitor runs, unless the preference
// kForceFolderLevelRealtimeMonitorKey is true (for tests, and for machines short of inotify
// watches, since the folder-level monitor watches the selected folders only).
struct STVMonitorSystemVersion {
    static constexpr const char* kForceFolderLevelRealtimeMonitorKey =
        "ForceFolderLevelRealtimeMonitor";

    int major = 0;
    int minor = 0;

    // From the agent's per-user preferences.
    static STVMonitorSystemVersion current();
    static STVMonitorSystemVersion fromPreferences(const STVUserDefaults& preferences);

    bool isMac106() const { return major == 10 && minor == 6; }
    bool isMac107OrLater() const { return (major == 10 && minor >= 7) || major >= 11; }

    // The realtime monitor of this version; none for a version without one.
    std::unique_ptr<STVRealtimeFileSystemEventMonitorForMacOSXBase> createMonitor(
        STVDeviceDatabaseConnection* databaseConnection, const STVDeviceEntry& deviceEntry) const;
};
