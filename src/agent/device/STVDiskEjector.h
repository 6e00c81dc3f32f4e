#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agent/device/STVDiskEjectorEventReceiver.h"
#include "platform/Scheduler.h"
#include "platform/UnmountApproval.h"

namespace platform {
class DesktopUnmountNotices;
}

// Consent to unmount a volume, asked of a receiver that first lets go of the volume. Without
// a receiver every unmount is refused as busy. Unmounts made through the system's own unmount
// path ask; so does the desktop's volume monitor (the file manager's Eject), which announces
// an unmount on the session bus before it makes it: the receiver lets go of the volume at the
// announcement, and takes it back when the volume is still mounted kTakeBackAfter later.
// Lives on the main thread.
class STVDiskEjector {
  public:
    static constexpr std::chrono::seconds kTakeBackAfter{10};

    // The desktop's notices are heard on the bus at `desktopBus` (empty: the session bus);
    // time comes from `scheduler` (none: the main loop's).
    explicit STVDiskEjector(std::shared_ptr<platform::Scheduler> scheduler = nullptr,
                            std::string desktopBus = {});
    ~STVDiskEjector();
    STVDiskEjector(const STVDiskEjector&) = delete;
    STVDiskEjector& operator=(const STVDiskEjector&) = delete;

    void registerCallbacks();
    void deregisterCallbacks();
    bool processUnmountApprovalForDisk(const platform::Volume& disk);
    // The desktop announced that it is about to unmount the volume at the mount point.
    void desktopWillUnmount(const std::string& mountPoint);

    STVDiskEjectorEventReceiver* eventReceiver() const { return eventReceiver_; }
    // Not owned; the owner clears it before it goes.
    void setEventReceiver(STVDiskEjectorEventReceiver* receiver) { eventReceiver_ = receiver; }

  private:
    std::shared_ptr<platform::Scheduler> scheduler_;
    std::string desktopBus_;
    std::unique_ptr<platform::UnmountApproval> approvalSession_;
    std::unique_ptr<platform::DesktopUnmountNotices> desktopNotices_;
    // Per mount (its id), the check whether the announced unmount happened.
    std::map<std::int64_t, std::shared_ptr<platform::Scheduler::Task>> takeBacks_;
    STVDiskEjectorEventReceiver* eventReceiver_ = nullptr;
};
