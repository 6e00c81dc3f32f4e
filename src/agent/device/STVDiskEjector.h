#pragma once

#include <memory>

#include "agent/device/STVDiskEjectorEventReceiver.h"
#include "platform/UnmountApproval.h"

// Consent to unmount a volume, asked of a receiver that first lets go of the volume. Without
// a receiver every unmount is refused as busy. Only unmounts made through the system's own
// unmount path ask; lives on the main thread.
class STVDiskEjector {
  public:
    STVDiskEjector();
    ~STVDiskEjector();
    STVDiskEjector(const STVDiskEjector&) = delete;
    STVDiskEjector& operator=(const STVDiskEjector&) = delete;

    void registerCallbacks();
    void deregisterCallbacks();
    bool processUnmountApprovalForDisk(const platform::Volume& disk);

    STVDiskEjectorEventReceiver* eventReceiver() const { return eventReceiver_; }
    // Not owned; the owner clears it before it goes.
    void setEventReceiver(STVDiskEjectorEventReceiver* receiver) { eventReceiver_ = receiver; }

  private:
    std::unique_ptr<platform::UnmountApproval> approvalSession_;
    STVDiskEjectorEventReceiver* eventReceiver_ = nullptr;
};
