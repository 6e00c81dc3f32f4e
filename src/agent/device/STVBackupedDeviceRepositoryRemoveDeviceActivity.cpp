/*
 * Asks the service to remove one device and cleans up the device's local information only after
 * the service has confirmed the removal. activityMethod sends the request, and its callbacks sort
 * the answer into three outcomes: removed, refused or failed. In each of them the remove delegate
 * is told first and didFinished follows.
 */
#include "agent/device/STVBackupedDeviceRepositoryRemoveDeviceActivity.h"

#include "agent/client/STVService.h"
#include "agent/database/STVDeviceInformationHandler.h"

STVBackupedDeviceRepositoryRemoveDeviceActivity::STVBackupedDeviceRepositoryRemoveDeviceActivity(
    std::shared_ptr<STVClient> client, std::shared_ptr<const STVDevice> device)
    : STVBackupedDeviceRepositoryActivity(std::move(client)), device_(std::move(device)) {}

STVBackupedDeviceRepositoryRemoveDeviceActivity::
    ~STVBackupedDeviceRepositoryRemoveDeviceActivity() {
    cancel();
}

std::shared_ptr<STVBackupedDeviceRepositoryActivity>
STVBackupedDeviceRepositoryRemoveDeviceActivity::copy() const {
    // The copy carries no trace of an earlier attempt, so running it sends the removal request
    // again.
    auto copied =
        std::make_shared<STVBackupedDeviceRepositoryRemoveDeviceActivity>(client(), device_);
    copied->setActivityDelegate(activityDelegate());
    return copied;
}

std::optional<std::string> STVBackupedDeviceRepositoryRemoveDeviceActivity::deviceNameOfActivity()
    const {
    return deviceNameOf(device_);
}

std::vector<std::string> STVBackupedDeviceRepositoryRemoveDeviceActivity::devicesIDsOfActivity()
    const {
    return idsOf(device_);
}

STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate*
STVBackupedDeviceRepositoryRemoveDeviceActivity::removeDelegate() const {
    // Gives null when the delegate does not take removal results. The cast must be dynamic because
    // the interface derives virtually from the base delegate.
    return dynamic_cast<STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate*>(
        activityDelegate());
}

void STVBackupedDeviceRepositoryRemoveDeviceActivity::activityMethod() {
    // This check also covers the dereferences further down: the server id passed to the request
    // and the device used in the cleanup.
    if (!device_ || !device_->serverID()) {
        didFinished();
        return;
    }
    auto self = weakSelf<STVBackupedDeviceRepositoryRemoveDeviceActivity>();
    requestId_ = STVService::defaultService().removeDeviceWithClient(
        client(),
        [self](bool removed) {
            // Null when the activity was destroyed before the answer came; otherwise the pointer
            // keeps it alive through the delegate call and didFinished.
            auto activity = self();
            if (!activity) return;
            activity->requestId_.reset();
            auto* delegate = activity->removeDelegate();
            if (!removed) {
                // The service still has the device: its database stays, to back up further.
                if (delegate)
                    delegate->backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
                        activity.get(), STVError(kSTVServiceErrorDomain, 3));
            } else if (delegate) {
                // The cleanup comes before the report, so the delegate does not react to the
                // removal while the cleanup is still to come. It needs the client; without one the
                // removal is still reported.
                if (activity->client())
                    STVDeviceInformationHandler::cleanUpForDevice(*activity->device_,
                                                                  *activity->client());
                delegate->backupedDeviceRepositoryRemoveDeviceActivityDidFinished(activity.get());
            }
            activity->didFinished();
        },
        [self](const STVError& error) {
            auto activity = self();
            if (!activity) return;
            activity->requestId_.reset();
            // A failed request leaves the local information untouched and passes the error on
            // unchanged.
            if (auto* delegate = activity->removeDelegate())
                delegate->backupedDeviceRepositoryRemoveDeviceActivityDidFinished(activity.get(),
                                                                                  error);
            activity->didFinished();
        },
        *device_->serverID());
}
