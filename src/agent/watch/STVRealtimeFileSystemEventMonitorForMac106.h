#pragma once

#include "agent/watch/STVRealtimeFileSystemEventMonitorForMacOSXBase.h"

// The folder-level realtime monitor: the stream watches the selected folders themselves and
// names folders whose contents changed; each such folder is compared with its rows by the file
// tester (its subfolders are not), and a selected folder whose own path changed is followed by
// its descriptor. Used where the file-level monitor is switched off.
class STVRealtimeFileSystemEventMonitorForMac106
    : public STVRealtimeFileSystemEventMonitorForMacOSXBase {
  public:
    STVRealtimeFileSystemEventMonitorForMac106(STVDeviceDatabaseConnection* databaseConnection,
                                               STVDeviceEntry deviceEntry);

    std::uint32_t fsEventStreamFlags() const override { return 0x05; }
    double fsEventCallbacksFrequency() const override { return 4.0; }

    unsigned takenCallbacks() const override;
    void didDetectChangeOfRootDirectoryAtPath(STVAppleFSEventWatcher* watcher,
                                              const std::string& path) override;
    void didDetectChangeOfContentsInDirectoryAtPath(STVAppleFSEventWatcher* watcher,
                                                    const std::string& path,
                                                    bool mustRescanSubdirs) override;
    // Lost changes are handed on: a folder test of one level could not find them.
    void didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher* watcher,
                                                             const std::string& path,
                                                             bool dropped) override;
};
