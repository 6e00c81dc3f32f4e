#include "agent/device/STVDiskEjector.h"

#include "platform/RunLoop.h"

STVDiskEjector::STVDiskEjector() {
    registerCallbacks();
}

STVDiskEjector::~STVDiskEjector() {
    deregisterCallbacks();
}

void STVDiskEjector::registerCallbacks() {
    if (approvalSession_) return;
    approvalSession_ = std::make_unique<platform::UnmountApproval>(
        platform::RunLoop::main(),
        [this](const platform::Volume& disk) { return processUnmountApprovalForDisk(disk); });
}

void STVDiskEjector::deregisterCallbacks() {
    approvalSession_.reset();
}

bool STVDiskEjector::processUnmountApprovalForDisk(const platform::Volume& disk) {
    return eventReceiver_ ? eventReceiver_->diskShouldBeUnmounted(disk) : false;
}
