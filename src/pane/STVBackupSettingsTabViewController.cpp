/*
 * Runs the setup wizard as a state machine: the pages report buttons and transactions, setState()
 * settles which state really applies, and activateViewControllerBasingOnState() brings the
 * matching page to the front and tells the delegate. Waiting, device selection and normal settings
 * share one page object, which is reconfigured for each. Leaving the tab and leaving the window
 * are asked through separate alerts, whose answers arrive later in closures.
 * changeToBackupScreenAfterDeactivation_ carries a decision to leave over to becomeNotActive(),
 * which then switches to the normal settings.
 */
#include "pane/STVBackupSettingsTabViewController.h"

#include <QMessageBox>
#include <QStackedWidget>

#include "common/STVLogger.h"
#include "pane/IDeviceConnector.h"
#include "pane/IUserConnector.h"
#include "pane/STVAlert.h"
#include "pane/STVAutoLogin.h"

namespace {

// The agent's previous configuring status.
constexpr int32_t kSetupPending = 1;
constexpr int32_t kConfigured = 2;

}  // namespace

STVBackupSettingsTabViewController::STVBackupSettingsTabViewController(
    IDeviceConnector* deviceConnector, IUserConnector* userConnector)
    : deviceConnector_(deviceConnector),
      userConnector_(userConnector),
      welcome_(this),
      goodbye_(this),
      cancelled_(this) {
    backupViewController_.setDelegate(this);
    // Only records the page for now: there is no view or delegate yet, and loadView() brings the
    // page to the front later.
    setState(kWizardWelcome);
}

STVBackupSettingsTabViewController::~STVBackupSettingsTabViewController() {
    // The observation's closure and those of the alerts hold this object's address, so neither may
    // outlive it.
    previousStatusObservation_.stop();
    backupViewController_.setDelegate(nullptr);
    // A QPointer reads null once its widget is gone, so an alert already destroyed elsewhere is
    // not deleted twice.
    for (auto& alert : {currentAlertForExitFromTab_, currentAlertForExitFromPreferencePane_})
        if (alert) delete alert.data();
}

std::unique_ptr<QWidget> STVBackupSettingsTabViewController::loadView() {
    auto view = std::make_unique<QStackedWidget>();
    pages_ = view.get();
    // All four pages go into the stack once; later changes of state only choose which one is in
    // front.
    for (STVViewController* page : std::initializer_list<STVViewController*>{
             &welcome_, &backupViewController_, &goodbye_, &cancelled_})
        pages_->addWidget(page->view());
    // The state may have been set before the view existed, when there was no stack to switch.
    if (activeViewController_) pages_->setCurrentWidget(activeViewController_->view());
    return view;
}

void STVBackupSettingsTabViewController::setDelegate(
    STVBackupSettingsTabViewControllerDelegate* delegate) {
    delegate_ = delegate;
}

void STVBackupSettingsTabViewController::prepareForReuse() {
    // A missing connector counts as not configured and leads to the welcome page.
    setState(deviceConnector_ && deviceConnector_->previousConfiguringStatus() == kConfigured
                 ? kWizardNormalSettings
                 : kWizardWelcome);
}

bool STVBackupSettingsTabViewController::isWizardShouldBeShown() const {
    return state_ == kWizardWelcome;
}

double STVBackupSettingsTabViewController::preferedHeight() const {
    return activeViewController_ ? activeViewController_->preferedHeight() : kNoPreferredHeight;
}

void STVBackupSettingsTabViewController::becomeActive() {
    // Only the page in front follows the tab's activity; activateViewController() passes it on
    // when pages change.
    if (activeViewController_) activeViewController_->activate();
}

void STVBackupSettingsTabViewController::becomeNotActive() {
    if (activeViewController_) activeViewController_->deactivate();
    // Set by the cancelled state or by OK in the tab's exit alert. The user keeps seeing the old
    // page until the tab is left, and finds the normal settings on return.
    if (changeToBackupScreenAfterDeactivation_) {
        changeToBackupScreenAfterDeactivation_ = false;
        setState(kWizardNormalSettings);
    }
}

// The state asked for is not always the one entered. A request for kWizardWaitingForAgent becomes
// 101 (normal settings) when the agent's status is 2, becomes 2 (device selection) when it is 1,
// and stays 1 (waiting) for any other status.
void STVBackupSettingsTabViewController::setState(int requested) {
    // Each new request drops an earlier plan to switch on leaving; the cancelled state sets it
    // again below.
    changeToBackupScreenAfterDeactivation_ = false;
    int state = requested;
    if (requested == kWizardWaitingForAgent) {
        // Without a connector the status reads as 0, which matches neither case, so the wizard
        // waits.
        int32_t previous = deviceConnector_ ? deviceConnector_->previousConfiguringStatus() : 0;
        if (previous == kConfigured)
            state = kWizardNormalSettings;
        else if (previous == kSetupPending)
            state = kWizardDeviceSelection;
    } else if (requested == kWizardCancelled) {
        changeToBackupScreenAfterDeactivation_ = true;
    }
    if (state == kWizardWaitingForAgent) {
        // While waiting, each change of the status asks for the waiting state again, which rereads
        // the status and either moves on or keeps waiting.
        previousStatusObservation_.start(
            {kIDeviceConnectorDevicePreviousConfiguringStatusChangedNotification}, nullptr,
            [this](const platform::Notification& notification) {
                // The sender is compared by address, so news from another connector is ignored.
                if (notification.object == static_cast<const IDeviceConnector*>(deviceConnector_))
                    setState(kWizardWaitingForAgent);
            });
    } else {
        // Once the wait is over, a later change of the status must not pull the user away from
        // another page.
        previousStatusObservation_.stop();
    }
    // Stored before the page changes, because the switch below reads it and the delegate, called
    // from there, may ask isWizardShouldBeShown().
    state_ = state;
    activateViewControllerBasingOnState();
}

void STVBackupSettingsTabViewController::activateViewControllerBasingOnState() {
    switch (state_) {
        case kWizardWelcome:
            activateViewController(&welcome_);
            break;
        case kWizardWaitingForAgent:
            backupViewController_.reuseAsWithWizardState(BackupViewController::kWaiting);
            activateViewController(&backupViewController_);
            break;
        case kWizardDeviceSelection:
            // After the waiting state the same page is already in front and
            // activateViewController() returns early, so this call alone changes what it shows.
            backupViewController_.reuseAsWithWizardState(BackupViewController::kSelection);
            activateViewController(&backupViewController_);
            break;
        case kWizardGoodbye:
            activateViewController(&goodbye_);
            break;
        case kWizardCancelled:
            activateViewController(&cancelled_);
            break;
        case kWizardNormalSettings:
            backupViewController_.reuseAsWithWizardState(BackupViewController::kNormal);
            activateViewController(&backupViewController_);
            break;
        default:
            // An unknown state is logged and kept in state_, while the previous page stays in
            // front.
            STVLogger::defaultLogger().logWithLevel(
                STVLogLevelError, "",
                "Enum value handler was not implemented: (STVSetupWizardState)" +
                    std::to_string(state_),
                true);
            break;
    }
}

void STVBackupSettingsTabViewController::activateViewController(STVViewController* page) {
    // The same page again causes no new activation and no message to the delegate.
    if (!page || page == activeViewController_) return;
    if (activeViewController_) activeViewController_->deactivate();
    // Set before the delegate is told, since preferedHeight() answers for this page.
    activeViewController_ = page;
    if (pages_) pages_->setCurrentWidget(page->view());
    if (isActive()) page->activate();
    if (delegate_) delegate_->viewOfBackupSettingsTabViewControllerDidChanged(*this);
}

void STVBackupSettingsTabViewController::nextButtonWasPressedInSetupWizardWelcomeViewController(
    STVSetupWizardWelcomeViewController& page) {
    // Like the other page callbacks, this one acts only for the tab's own page. If the agent's
    // status is already known, setState() skips the wait and goes straight on.
    if (&page == &welcome_) setState(kWizardWaitingForAgent);
}

void STVBackupSettingsTabViewController::cancelButtonWasPressedInSetupWizardWelcomeViewController(
    STVSetupWizardWelcomeViewController& page) {
    if (&page == &welcome_) setState(kWizardCancelled);
}

void STVBackupSettingsTabViewController::nextButtonWasPressedInBackupViewController(
    BackupViewController& page) {
    if (&page != &backupViewController_) return;
    // Next records the setup as done and then sends the held-back change. The page stays until
    // transactionWasFinishedByBackupViewController() brings the goodbye page.
    if (deviceConnector_) deviceConnector_->setPreviousConfiguringStatusToConfigured();
    backupViewController_.applyCurrentTransaction();
}

void STVBackupSettingsTabViewController::cancelButtonWasPressedInBackupViewController(
    BackupViewController& page) {
    if (&page == &backupViewController_) setState(kWizardCancelled);
}

void STVBackupSettingsTabViewController::transactionWasPreparedByBackupViewController(
    BackupViewController& page) {
    // During the setup the change waits for Next.
    if (&page == &backupViewController_ && state_ == kWizardNormalSettings)
        backupViewController_.applyCurrentTransaction();
}

void STVBackupSettingsTabViewController::transactionWasFinishedByBackupViewController(
    BackupViewController& page) {
    if (&page == &backupViewController_) setState(kWizardGoodbye);
}

void STVBackupSettingsTabViewController::nextButtonWasPressedInSetupWizardGoodbyeViewController(
    STVSetupWizardGoodbyeViewController& page) {
    if (&page != &goodbye_) return;
    setState(kWizardNormalSettings);
    // The portal opens, already logged in, once the agent has a fresh id for it.
    if (userConnector_) {
        // Kept in a member because the auto-login works on after this method returns; destroying
        // it would end its wait. A new one replaces the one before.
        portalAutoLogin_ = userConnector_->getAutoLoginWithLocation("PORTAL");
        if (portalAutoLogin_) portalAutoLogin_->run();
    }
}

void STVBackupSettingsTabViewController::nextButtonWasPressedInSetupWizardCancelledViewController(
    STVSetupWizardCancelledViewController& page) {
    // Next goes to the normal settings at once, without waiting for the tab to be left; setState()
    // clears the pending switch.
    if (&page == &cancelled_) setState(kWizardNormalSettings);
}

bool STVBackupSettingsTabViewController::isExitAlertShown() const {
    return currentAlertForExitFromTab_ || currentAlertForExitFromPreferencePane_;
}

QMessageBox* STVBackupSettingsTabViewController::currentExitAlert() const {
    // With no alert on display the cast gets a null pointer and returns null.
    return qobject_cast<QMessageBox*>(currentAlertForExitFromTab_
                                          ? currentAlertForExitFromTab_.data()
                                          : currentAlertForExitFromPreferencePane_.data());
}

QMessageBox* STVBackupSettingsTabViewController::alertSheetForExit(
    std::function<void(bool ok)> didEnd) {
    // Only the first button, OK, means leaving; any other code the sheet ends with counts as
    // staying.
    return STVAlert::beginSheet(view(), STVAlert::Icon::kCaution, "Exit setup?",
                                "Are you sure you want to exit setup? If you exit, your data will "
                                "not be backed up. Click Cancel to return to Setup and continue "
                                "your backup selection.",
                                {"OK", "Cancel"},
                                [didEnd](int code) { didEnd(code == STVAlert::kFirstButton); });
}

int STVBackupSettingsTabViewController::shouldChangeTabAtReplyReceiver(
    STVBackupSettingsShouldChangeTabReplyReceiver* receiver) {
    // While an alert asks, the user stays; the alert's answer decides.
    if (isExitAlertShown()) return kUnselectCancel;
    // The user has already cancelled the setup or confirmed the exit, so the question is not asked
    // twice.
    if (changeToBackupScreenAfterDeactivation_) return kUnselectNow;
    // Asks only while the setup is unfinished. Once Next has started a transaction, and on the
    // goodbye, cancelled and normal pages, the tab may be left at once.
    bool asks = state_ == kWizardWelcome || state_ == kWizardWaitingForAgent ||
                (state_ == kWizardDeviceSelection &&
                 !backupViewController_.isWaitingForTransactionFinishing());
    if (!asks) return kUnselectNow;
    currentAlertForExitFromTab_ = alertSheetForExit([this, receiver](bool ok) {
        // Cleared before the receiver is called, so that a new question from there does not find
        // an alert still on display. The switch flag is set before the call too, because the
        // receiver may leave the tab right away.
        currentAlertForExitFromTab_ = nullptr;
        if (ok) changeToBackupScreenAfterDeactivation_ = true;
        if (receiver) receiver->shouldChangeTab(ok);
    });
    return kUnselectLater;
}

int STVBackupSettingsTabViewController::shouldUnselectPreferencePane(
    STVShouldUnselectReplyReceiver* pane) {
    // Narrower than the question for the tab: the welcome page and the wait let the window go
    // without asking.
    if (state_ != kWizardDeviceSelection ||
        backupViewController_.isWaitingForTransactionFinishing())
        return kUnselectNow;
    if (isExitAlertShown()) return kUnselectCancel;
    currentAlertForExitFromPreferencePane_ = alertSheetForExit([this, pane](bool ok) {
        currentAlertForExitFromPreferencePane_ = nullptr;
        if (pane) pane->replyToShouldUnselect(ok);
        // Unlike leaving the tab, a confirmed exit from the window returns to the welcome page, so
        // the setup starts over.
        if (ok) setState(kWizardWelcome);
    });
    return kUnselectLater;
}
