#pragma once

#include <memory>
#include <string>

class IRealtimeFileSystemEventMonitorDelegate;
class STVDeviceDatabaseConnection;
class STVThreadContainer;

// A realtime monitor as the file watcher drives it: the threads and mode its event pipeline
// runs on, the database it reads, and the one request to rebuild what it watches after the
// folder selection changed.
class IRealtimeFileSystemEventMonitor {
  public:
    virtual ~IRealtimeFileSystemEventMonitor() = default;

    // The selected folders may have changed: follow them anew and restart the stream.
    virtual void handleUpdateOfFolderTree() = 0;

    virtual IRealtimeFileSystemEventMonitorDelegate* realtimeFileSystemEventMonitorDelegate()
        const = 0;
    // Not retained.
    virtual void setRealtimeFileSystemEventMonitorDelegate(
        IRealtimeFileSystemEventMonitorDelegate* delegate) = 0;
    virtual std::string runLoopMode() const = 0;
    virtual void setRunLoopMode(std::string mode) = 0;
    virtual std::shared_ptr<STVThreadContainer> threadContainer() const = 0;
    // None pauses the delivery of events.
    virtual void setThreadContainer(std::shared_ptr<STVThreadContainer> container) = 0;
    virtual std::shared_ptr<STVThreadContainer> fsEventQueueThreadContainer() const = 0;
    virtual void setFsEventQueueThreadContainer(std::shared_ptr<STVThreadContainer> container) = 0;
    virtual std::shared_ptr<STVThreadContainer> fsEventCollectorThreadContainer() const = 0;
    virtual void setFsEventCollectorThreadContainer(
        std::shared_ptr<STVThreadContainer> container) = 0;
    virtual STVDeviceDatabaseConnection* databaseConnection() const = 0;
    virtual void setDatabaseConnection(STVDeviceDatabaseConnection* connection) = 0;
};
