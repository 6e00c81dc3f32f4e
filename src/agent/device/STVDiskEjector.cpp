/*
 * Brings two sources of unmount news to one event receiver: the system's approval question, whose
 * answer goes back to the asker, and the desktop's announcement, which takes no answer. After an
 * announcement, a timer kept per mount id checks whether the volume went and tells the receiver if
 * it stayed. Registration starts in the constructor and ends in the destructor.
 */
#include "agent/device/STVDiskEjector.h"

#include "platform/DesktopUnmountNotices.h"
#include "platform/MountTable.h"
#include "platform/RunLoop.h"

namespace {

std::optional<platform::Volume> mountedVolumeAt(const std::string& mountPoint) {
    for (const auto& volume : platform::MountTable::current()->volumes())
        if (volume.mountPoint == mountPoint) return volume;
    return std::nullopt;
}

}  // namespace

STVDiskEjector::STVDiskEjector(std::shared_ptr<platform::Scheduler> scheduler,
                               std::string desktopBus)
    : scheduler_(scheduler ? std::move(scheduler) : platform::Scheduler::main()),
      desktopBus_(std::move(desktopBus)) {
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
    // Without a session bus there is no desktop to announce anything.
    desktopNotices_ = platform::DesktopUnmountNotices::start(
        platform::RunLoop::main(),
        [this](const std::string& mountPoint) { desktopWillUnmount(mountPoint); }, desktopBus_);
}

void STVDiskEjector::deregisterCallbacks() {
    // The notices stop first, so that no announcement can start a new check while the pending
    // ones, whose callbacks hold this, are cancelled.
    desktopNotices_.reset();
    for (auto& [mount, task] : takeBacks_) platform::Scheduler::cancel(task);
    takeBacks_.clear();
    approvalSession_.reset();
}

bool STVDiskEjector::processUnmountApprovalForDisk(const platform::Volume& disk) {
    return eventReceiver_ ? eventReceiver_->diskShouldBeUnmounted(disk) : false;
}

void STVDiskEjector::desktopWillUnmount(const std::string& mountPoint) {
    auto volume = mountedVolumeAt(mountPoint);
    if (!volume || !eventReceiver_) return;
    eventReceiver_->diskShouldBeUnmounted(*volume);
    // A second announcement for the same mount replaces the pending check, so the wait counts from
    // the latest one.
    auto& check = takeBacks_[volume->mountId];
    platform::Scheduler::cancel(check);
    check = scheduler_->after(kTakeBackAfter, [this, announced = *volume] {
        takeBacks_.erase(announced.mountId);
        auto still = mountedVolumeAt(announced.mountPoint);
        // Another volume may have been mounted at the same path meanwhile, so the path alone does
        // not prove that the announced mount stayed.
        if (still && still->isSameMount(announced) && eventReceiver_)
            eventReceiver_->diskStayedMounted(*still);
    });
}
