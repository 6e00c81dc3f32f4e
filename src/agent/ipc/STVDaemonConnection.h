#pragma once

#include "platform/Value.h"

// The agent's IPC server as the backup-event feed and the application delegate hold it: it
// posts the feed's batches to the other programs and is stopped at teardown.
class STVDaemonConnection {
  public:
    virtual ~STVDaemonConnection() = default;

    // Posts "kIDaemonConnectionSTVEventNotification" with the dictionary as its user info.
    virtual void postSTVEventNotificationWithObject(const platform::Value& userInfo) = 0;
    virtual void stopServer() = 0;
};
