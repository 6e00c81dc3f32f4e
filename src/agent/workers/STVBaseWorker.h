#pragma once

#include <mutex>
#include <string>

// The root of every worker: it carries the id of the device whose work it does, for log lines.
class STVBaseWorker {
  public:
    STVBaseWorker() = default;
    virtual ~STVBaseWorker();
    STVBaseWorker(const STVBaseWorker&) = delete;
    STVBaseWorker& operator=(const STVBaseWorker&) = delete;

    // Empty when not set.
    std::string workerDeviceId() const;
    void setWorkerDeviceId(std::string workerDeviceId);

  private:
    mutable std::mutex mutex_;
    std::string workerDeviceId_;
};
