/*
 * Turns device error notifications and activities that wait for the user into one question at a
 * time for the delegate. Notifications fill errorQueue_, processNextErrorIfPossible() hands over
 * the next item, and the delegate's call to errorWasProcessedNeedToRetry() clears it and moves on.
 * Either currentError_ or processingOfConfigurinDeviceErrorInProgress_ being set means that an
 * answer is still due, and blocks the next item.
 */
#include "pane/STVDeviceErrorObserver.h"

#include "pane/IDeviceConnector.h"
#include "pane/STVErrorTool.h"
#include "platform/Value.h"

// Observation begins here and not in start(), so errors that arrive while stopped are queued and
// shown later.
STVDeviceErrorObserver::STVDeviceErrorObserver(IDeviceConnector* deviceConnector)
    : deviceConnector_(deviceConnector) {
    // From any connector: the settings programs have one.
    observation_.start({kIDeviceConnectorDeviceErrorNotification,
                        kIDeviceConnectorDeviceConfigurationStatusChangedNotification},
                       nullptr, [this](const platform::Notification& notification) {
                           deviceErrorNotificationReceived(notification);
                       });
}

STVDeviceErrorObserver::~STVDeviceErrorObserver() = default;

void STVDeviceErrorObserver::start() {
    if (started_) return;
    started_ = true;
    processNextErrorIfPossible();
}

void STVDeviceErrorObserver::stop() {
    if (!started_) return;
    // Cleared before the call below, which ends by asking for the next error and would otherwise
    // show one during the stop.
    started_ = false;
    errorWasProcessedNeedToRetry(false);
}

bool STVDeviceErrorObserver::activityWaitsForUser() const {
    // A missing connector answers false, which also keeps the code that relies on this answer from
    // dereferencing it.
    return deviceConnector_ &&
           (deviceConnector_->currentConfiguringStatus() & kConfiguringStatusWaitsForUser) != 0;
}

void STVDeviceErrorObserver::deviceErrorNotificationReceived(
    const platform::Notification& notification) {
    if (notification.name == kIDeviceConnectorDeviceErrorNotification) {
        const platform::Value* error =
            notification.userInfo
                ? notification.userInfo->find(kIDeviceConnectorDeviceErrorNotificationErrorKey)
                : nullptr;
        if (error == nullptr || !error->isDictionary()) return;
        errorQueue_.push_back(STVError::fromDictionary(*error));
        processNextErrorIfPossible();
    } else if (activityWaitsForUser()) {
        processNextErrorIfPossible();
    }
}

void STVDeviceErrorObserver::processNextErrorIfPossible() {
    if (!started_ || currentError_ || processingOfConfigurinDeviceErrorInProgress_) return;
    if (activityWaitsForUser()) {
        // errorWasProcessedNeedToRetry() retries or cancels the activity only while this is set,
        // so it is set before the delegate can answer.
        processingOfConfigurinDeviceErrorInProgress_ = true;
        std::optional<STVError> error = deviceConnector_->currentError();
        if (delegate_) delegate_->nextError(error, *this, STVErrorTool::isErrorRetriable(error));
        deviceConnector_->userNotifiedAboutWaitingOfAction();
    } else if (!errorQueue_.empty()) {
        currentError_ = errorQueue_.front();
        errorQueue_.pop_front();
        if (delegate_) delegate_->nextError(currentError_, *this, false);
    }
}

void STVDeviceErrorObserver::errorWasProcessedNeedToRetry(bool retry) {
    currentError_.reset();
    if (processingOfConfigurinDeviceErrorInProgress_) {
        processingOfConfigurinDeviceErrorInProgress_ = false;
        // Retriability is checked again because the connector's error may have changed since it
        // was shown. A wish to retry an error that is not retriable cancels the activity.
        if (retry && STVErrorTool::isErrorRetriable(deviceConnector_->currentError())) {
            deviceConnector_->retryUserAction();
        } else {
            deviceConnector_->cancelUserAction();
        }
    }
    processNextErrorIfPossible();
}
