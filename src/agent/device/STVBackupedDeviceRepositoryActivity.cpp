/*
 * Gives activities their life cycle: fresh, running, then ended for good. execute() starts
 * activityMethod, which a derived class replaces with its work and which leads to didFinished, now
 * or in a later call-back; cancel() leads through cancelMethod to didCanceled. The base version
 * has no work and ends at once.
 */
#include "agent/device/STVBackupedDeviceRepositoryActivity.h"

#include "agent/client/STVClient.h"
#include "agent/client/STVService.h"

STVBackupedDeviceRepositoryActivity::STVBackupedDeviceRepositoryActivity(
    std::shared_ptr<STVClient> client)
    : client_(std::move(client)) {}

STVBackupedDeviceRepositoryActivity::~STVBackupedDeviceRepositoryActivity() = default;

std::shared_ptr<STVBackupedDeviceRepositoryActivity> STVBackupedDeviceRepositoryActivity::copy()
    const {
    auto copied = std::make_shared<STVBackupedDeviceRepositoryActivity>(client_);
    copied->setActivityDelegate(activityDelegate_);
    return copied;
}

void STVBackupedDeviceRepositoryActivity::execute() {
    if (executed_ || finished_) return;
    // Set before the work starts, because didFinished ignores an activity that is not running.
    executed_ = true;
    activityMethod();
}

void STVBackupedDeviceRepositoryActivity::cancel() {
    if (executed_ && !finished_) cancelMethod();
}

void STVBackupedDeviceRepositoryActivity::didFinished() {
    if (!executed_ || finished_) return;
    // Means running, not "was once executed"; finished_ is what bars a second run.
    executed_ = false;
    finished_ = true;
    canceled_ = false;
    // The delegate may let this activity go while it is told.
    auto keep = weak_from_this().lock();
    if (activityDelegate_) activityDelegate_->backupedDeviceRepositoryActivityDidFinished(this);
}

void STVBackupedDeviceRepositoryActivity::didCanceled() {
    if (!executed_ || finished_) return;
    executed_ = false;
    finished_ = true;
    canceled_ = true;
}

void STVBackupedDeviceRepositoryActivity::activityMethod() {
    didFinished();
}

void STVBackupedDeviceRepositoryActivity::cancelMethod() {
    if (requestId_) STVService::defaultService().cancelRequestWithID(requestId_);
    // Forgotten once withdrawn, so the id cannot be used for another cancel.
    requestId_.reset();
    didCanceled();
}

std::optional<std::string> STVBackupedDeviceRepositoryActivity::deviceNameOf(
    const std::shared_ptr<const STVDevice>& device) {
    return device ? device->lastKnownName() : std::nullopt;
}

std::vector<std::string> STVBackupedDeviceRepositoryActivity::idsOf(
    const std::shared_ptr<const STVDevice>& device) {
    if (!device || !device->localID()) return {};
    return {*device->localID()};
}
