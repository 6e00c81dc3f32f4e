#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The process-wide feed of backup events ("Removed" and the like) to the other programs. Each
// event is posted at once as a batch; without a poster the batch is emptied unposted, so events
// never pile up while the agent has no IPC.
class STVBackupEventProcessor {
  public:
    using Batch = std::vector<std::string>;
    // How the IPC server posts a batch as its distributed notification.
    using DaemonConnection = std::function<void(const Batch& batch)>;

    static STVBackupEventProcessor& defaultProcessor();

    // Nothing (an empty function) detaches the feed from the IPC server.
    void setDaemonConnection(DaemonConnection connection);
    void addEvent(const std::string& eventCode);

  private:
    std::mutex lock_;
    DaemonConnection daemonConnection_;
    Batch pending_;
};
