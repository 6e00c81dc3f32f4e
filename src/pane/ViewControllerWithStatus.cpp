/*
 * Works out a tab's status from the connector's bits and the keeper's flag, and writes it to the
 * status field. Activation refreshes once and then observes both sources; each notification
 * recomputes the whole status, so their order doesn't matter.
 */
#include "pane/ViewControllerWithStatus.h"

#include "pane/AccountInfoKeeper.h"
#include "pane/IDeviceConnector.h"
#include "pane/STVStatusField.h"

ViewControllerWithStatus::~ViewControllerWithStatus() = default;

int32_t ViewControllerWithStatus::statusForConfiguring(uint64_t configuringStatus,
                                                       bool keeperConfiguring) {
    bool configuring = (configuringStatus & kConfiguringStatusRegistryNotReady) != 0;
    // Tested first, so a failed start shows as offline even while the keeper is configuring. The
    // failure bit counts only together with the not-ready bit.
    if (configuring && (configuringStatus & kConfiguringStatusStartFailed) != 0)
        return STVStatusField::kOffline;
    if (keeperConfiguring || configuring) return STVStatusField::kConfiguringBackup;
    return STVStatusField::kReady;
}

void ViewControllerWithStatus::updateStatusField() {
    if (statusField_ == nullptr) return;
    IDeviceConnector* connector = deviceConnector();
    uint64_t bits = connector ? connector->currentConfiguringStatus() : 0;
    statusField_->setCurrentStatus(
        statusForConfiguring(bits, accountInfoKeeper().configuringInProgress()));
}

void ViewControllerWithStatus::awakeFromNib() {
    // A view first made after activation missed the refresh in becomeActive(), which found no
    // field yet.
    if (isActive()) updateStatusField();
}

void ViewControllerWithStatus::becomeActive() {
    updateStatusField();
    auto refresh = [this](const platform::Notification&) { updateStatusField(); };
    keeperObservation_.start({kAccountInfoKeeperConfiguringInProgressKey}, &accountInfoKeeper(),
                             refresh);
    if (const IDeviceConnector* connector = deviceConnector()) {
        deviceConnectorObservation_.start(
            {kIDeviceConnectorDeviceConfigurationStatusChangedNotification}, connector, refresh);
    }
}

void ViewControllerWithStatus::becomeNotActive() {
    // The handlers capture this, so stopping them ends the updates of an inactive screen.
    keeperObservation_.stop();
    deviceConnectorObservation_.stop();
}
