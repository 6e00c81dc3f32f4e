#include "pane/STVBackupSettingsTabViewController.h"

#include <QLabel>

#include "pane/IDeviceConnector.h"

namespace {

// The agent's previous configuring status once the first setup is done.
constexpr int32_t kConfigured = 2;

}  // namespace

STVBackupSettingsTabViewController::STVBackupSettingsTabViewController(
    IDeviceConnector* deviceConnector)
    : deviceConnector_(deviceConnector) {
    prepareForReuse();
}

void STVBackupSettingsTabViewController::setDelegate(
    STVBackupSettingsTabViewControllerDelegate* delegate) {
    delegate_ = delegate;
}

void STVBackupSettingsTabViewController::prepareForReuse() {
    int state = deviceConnector_ && deviceConnector_->previousConfiguringStatus() == kConfigured
                    ? kWizardNormalSettings
                    : kWizardWelcome;
    if (state == wizardState_) return;
    wizardState_ = state;
    if (delegate_) delegate_->viewOfBackupSettingsTabViewControllerDidChanged(*this);
}

bool STVBackupSettingsTabViewController::isWizardShouldBeShown() const {
    return wizardState_ == kWizardWelcome;
}

int STVBackupSettingsTabViewController::shouldChangeTabAtReplyReceiver(
    STVBackupSettingsShouldChangeTabReplyReceiver*) {
    return 1;
}

int STVBackupSettingsTabViewController::shouldUnselectPreferencePane(
    STVShouldUnselectReplyReceiver*) {
    return 1;
}

double STVBackupSettingsTabViewController::preferedHeight() const {
    return wizardState_ == kWizardNormalSettings ? kDeviceTableHeight : kWelcomeHeight;
}

std::unique_ptr<QWidget> STVBackupSettingsTabViewController::loadView() {
    auto label = std::make_unique<QLabel>("The backup settings are not available yet.");
    label->setAlignment(Qt::AlignCenter);
    return label;
}
