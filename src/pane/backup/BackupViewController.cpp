/*
 * Builds the device table and its buttons, fills them from the device connector and turns row
 * actions into entries of a pending transaction. Data runs one way: updateDeviceList() copies the
 * connector's list, filters and sorts it for the current wizard state, and the table then asks for
 * cells row by row, each worked out afresh from the device, the connector and the transaction.
 * User changes go into transaction_ and reach the connector in applyCurrentTransaction(), which
 * starts an empty one. Connector notifications, observed between becomeActive() and
 * becomeNotActive(), drive the refreshes. At most one settings sheet and one removal alert are
 * open at a time.
 */
#include "pane/backup/BackupViewController.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/ApplicationsPaths.h"
#include "connector/IDevice.h"
#include "connector/IDeviceBackupInfo.h"
#include "pane/STVAlert.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVDeviceTransaction.h"
#include "pane/STVStatusField.h"
#include "pane/STVUserUnits.h"
#include "pane/backup/DeviceTableDelegate.h"
#include "pane/backup/DeviceTableModel.h"
#include "pane/backup/FileManagerActions.h"
#include "pane/backup/STVActivityView.h"
#include "pane/backup/STVDeviceInformationCell.h"
#include "pane/backup/STVTableViewWithCursorArea.h"
#include "pane/backup/VolumeSettingsController.h"

namespace {

// Stands for a device without a record; orderWeightForDevice() puts it at the end of the list.
constexpr uint64_t kNoDeviceType = 0;
constexpr uint64_t kOnlineStoreDeviceType = 1;
constexpr int kRowHeight = 78;
constexpr int kStatusColumnWidth = 76;
constexpr int kImageColumnWidth = 84;
const char* const kBackupOperation = "Backup";

const char* const kSelectionHeader =
    "Please select your backup settings below. Once you have finished, click 'Next'.";
const char* const kNormalHeader = "Please select your backup settings below.";
const char* const kDriveComment =
    "The (s) Drive is an online drive that follows you everywhere. Save files to your (s) Drive "
    "from any local application.";
const char* const kReadOnlyComment =
    "Stovari is unable to back up this drive. Please check write access permissions.";

uint64_t deviceType(const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    return record ? record->deviceType() : kNoDeviceType;
}

// Empty both for a device without a record and for a record without an ID. Most callers pass the
// optional on as it is; removeDeviceAction() turns it into an empty string.
std::optional<std::string> localID(const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    return record ? record->localID() : std::nullopt;
}

std::optional<std::string> lastKnownName(const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    return record ? record->lastKnownName() : std::nullopt;
}

// The last known mount point can outlast the mount itself, so whoever needs a volume that is there
// now must test mounted() as well.
std::optional<std::string> mountPoint(const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    return record ? record->lastKnownMountPoint() : std::nullopt;
}

// A device without a record counts as writable here.
bool readOnly(const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    return record && record->readOnly();
}

}  // namespace

BackupViewController::BackupViewController() {
    // From here on transaction_ is set for the whole life of the page, and the row methods use it
    // without a test. The button update inside does nothing yet, because the buttons are made in
    // loadView().
    resetTransaction();
}

QMessageBox* BackupViewController::currentRemoveAlert() const {
    return qobject_cast<QMessageBox*>(currentRemoveAlert_.data());
}

QDialog* BackupViewController::modalWindow() const {
    return qobject_cast<QDialog*>(modalWindow_.data());
}

// The observation goes first, since its callback holds this page. The alert is deleted at once
// rather than left to close by itself, because its end action also calls back into the page.
BackupViewController::~BackupViewController() {
    stopToObserveDeviceConnectorNotification();
    hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
    if (currentRemoveAlert_) delete currentRemoveAlert_.data();
}

// The widgets are kept as plain pointers: the layouts hand them to the returned view's widget
// tree, which deletes them. Until this has run they are null, and the update methods test for
// that.
std::unique_ptr<QWidget> BackupViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(6);
    headerLabel_ = new QLabel(kNormalHeader);
    headerLabel_->setWordWrap(true);
    layout->addWidget(headerLabel_);

    backupTable_ = new STVTableViewWithCursorArea;
    model_ = new DeviceTableModel(*this, backupTable_);
    backupTable_->setModel(model_);
    cellPainter_ = new DeviceTableDelegate(*this, *backupTable_);
    backupTable_->setItemDelegate(cellPainter_);
    backupTable_->setPressTracker(cellPainter_);
    backupTable_->setOpenDriveAction([this] { showSDriveFolder(); });
    backupTable_->horizontalHeader()->hide();
    backupTable_->verticalHeader()->hide();
    backupTable_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    backupTable_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    backupTable_->setColumnWidth(kStatusColumn, kStatusColumnWidth);
    backupTable_->setColumnWidth(kImageColumn, kImageColumnWidth);
    backupTable_->horizontalHeader()->setSectionResizeMode(kInformationColumn,
                                                           QHeaderView::Stretch);
    // The column stays in the model but is not shown; the settings and remove actions are offered
    // by the information cell instead.
    backupTable_->setColumnHidden(kSettingsColumn, true);
    backupTable_->setShowGrid(false);
    backupTable_->setAlternatingRowColors(true);
    backupTable_->setSelectionMode(QAbstractItemView::NoSelection);
    backupTable_->setFocusPolicy(Qt::NoFocus);
    backupTable_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    // The busy overlay lies over the table, in the same place.
    auto* tableArea = new QWidget;
    auto* stack = new QGridLayout(tableArea);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(backupTable_, 0, 0);
    activityView_ = new STVActivityView;
    stack->addWidget(activityView_, 0, 0);
    activityView_->hide();
    layout->addWidget(tableArea, 1);

    auto* row = new QHBoxLayout;
    statusField_ = new STVStatusField(facade().mainQueue());
    row->addWidget(statusField_, 1);
    cancelButton_ = new QPushButton("Cancel");
    saveButton_ = new QPushButton("Next");
    saveButton_->setDefault(true);
    row->addWidget(cancelButton_);
    row->addWidget(saveButton_);
    layout->addLayout(row);
    // The button is also the context object, so the connection ends with the button.
    QObject::connect(saveButton_, &QPushButton::clicked, saveButton_,
                     [this] { nextButtonWasPressed(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, cancelButton_,
                     [this] { cancelButtonWasPressed(); });
    return view;
}

void BackupViewController::awakeFromNib() {
    updateView();
}

// Puts the page into another wizard state and drops the pending changes and any wait for the
// agent. An inactive page is not redrawn here, as becomeActive() refreshes everything.
void BackupViewController::reuseAsWithWizardState(int32_t state) {
    waitingForTransactionFinishingWhileAtWizardMode_ = false;
    currentWizardState_ = state;
    resetTransaction();
    if (isActive()) updateView();
}

void BackupViewController::becomeActive() {
    // A full refresh is needed on each activation, because changes posted while the page was not
    // observing were missed.
    updateView();
    startToObserveDeviceConnectorNotification();
}

void BackupViewController::becomeNotActive() {
    stopToObserveDeviceConnectorNotification();
    hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
    // isOverlayOn() answers false for an inactive page, whatever the connector's status, so this
    // takes the busy overlay away once isActive() is false.
    updateActivity();
}

void BackupViewController::updateView() {
    if (!isViewLoaded()) return;
    updateHeader();
    updateActivity();
    updateDeviceList();
    updateCancelAndSaveButtons();
    updateStatusField();
}

void BackupViewController::updateHeader() {
    headerLabel_->setText(currentWizardState_ == kSelection ? kSelectionHeader : kNormalHeader);
}

// False without a connector. The table is empty in that case all the same, because
// updateDeviceList() leaves deviceList_ cleared.
bool BackupViewController::registryNotReady() const {
    IDeviceConnector* connector = deviceConnector();
    return connector &&
           (connector->currentConfiguringStatus() & kConfiguringStatusRegistryNotReady);
}

// The overlay has three grounds: the waiting state, an applied selection that is still being
// configured, and a registry that is not ready. A failed start cancels the third: with both status
// bits set in the normal state the overlay stays off and the status field shows offline instead.
// Without a connector the status counts as 0 and everything as configured, so the waiting state is
// the one ground left.
bool BackupViewController::isOverlayOn() const {
    if (!isActive()) return false;
    IDeviceConnector* connector = deviceConnector();
    uint64_t status = connector ? connector->currentConfiguringStatus() : 0;
    bool allConfigured = !connector || connector->isAllDevicesWasConfigured();
    return currentWizardState_ == kWaiting ||
           (currentWizardState_ == kSelection && waitingForTransactionFinishingWhileAtWizardMode_ &&
            !allConfigured) ||
           ((status & kConfiguringStatusRegistryNotReady) &&
            !(status & kConfiguringStatusStartFailed));
}

void BackupViewController::updateActivity() {
    if (!activityView_) return;
    bool on = isOverlayOn();
    activityView_->setActivityEnabled(on);
    activityView_->setVisible(on);
    if (on) activityView_->raise();
    // The table is disabled under the overlay so that its rows take no input meanwhile; loadView()
    // makes it before the overlay, so it exists whenever activityView_ does.
    backupTable_->setEnabled(!on);
}

void BackupViewController::updateDeviceList() {
    deviceList_.clear();
    if (IDeviceConnector* connector = deviceConnector()) {
        // The refresh is asked for without a notification: the handler of the list-changed
        // notification calls this method, and posting one here would start it over.
        connector->updateDeviceListAndPostNotification(false);
        if (auto list = connector->deviceList()) {
            // Filtering and sorting work on a copy of the list, so the connector's own order and
            // entries stay as they were.
            deviceList_ = *list;
            filterAndSort(deviceList_);
        }
    }
    reloadTable();
}

void BackupViewController::filterAndSort(IDeviceConnector::DeviceList& list) const {
    if (currentWizardState_ == kWaiting) {
        list.clear();
        return;
    }
    if (currentWizardState_ == kSelection) {
        // During the selection an unmounted volume is left out, as its folders could not be
        // chosen. The online drive stays whether mounted or not.
        std::erase_if(list, [](const auto& device) {
            return !device || (deviceType(*device) != kOnlineStoreDeviceType && !device->mounted());
        });
    }
    // Must come before the sort, whose comparison dereferences both entries. In the normal state
    // this is the one filter applied.
    std::erase(list, nullptr);
    // Orders by weight, then by name; a missing name compares as empty and so comes first within
    // its weight. Devices equal in both keep the connector's order, which stops rows from swapping
    // places between refreshes.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        int weightA = orderWeightForDevice(*a), weightB = orderWeightForDevice(*b);
        if (weightA != weightB) return weightA < weightB;
        return lastKnownName(*a).value_or("") < lastKnownName(*b).value_or("");
    });
}

// Lower weights come first: 1 mounted with backup on, 2 mounted with backup off, 3 not mounted, 4
// the online drive, 5 no record or a type above 5. The tests run in that priority: a volume of
// type 3 with backup on weighs 1 while mounted and 3 once unmounted, and a device of type 7 weighs
// 5 even when mounted.
int BackupViewController::orderWeightForDevice(const IDeviceWithBackupInfo& device) {
    uint64_t type = deviceType(device);
    if (type == kNoDeviceType || type > 5) return 5;
    if (type == kOnlineStoreDeviceType) return 4;
    if (!device.mounted()) return 3;
    return device.backupEnabled() ? 1 : 2;
}

bool BackupViewController::isDriveRow(const IDeviceWithBackupInfo& device) {
    return deviceType(device) == kOnlineStoreDeviceType;
}

void BackupViewController::updateCancelAndSaveButtons() {
    if (!saveButton_) return;
    bool selection = currentWizardState_ == kSelection;
    saveButton_->setVisible(selection);
    cancelButton_->setVisible(selection);
    if (!selection) return;
    IDeviceConnector* connector = deviceConnector();
    // Both buttons wait until the registry is ready and no device is left to configure. Next also
    // needs a pending change, while Cancel can be used without one.
    bool cancelEnabled = connector && !registryNotReady() && connector->isAllDevicesWasConfigured();
    cancelButton_->setEnabled(cancelEnabled);
    saveButton_->setEnabled(cancelEnabled && transaction_ && !transaction_->isClean());
}

void BackupViewController::updateStatusField() {
    if (!statusField_) return;
    IDeviceConnector* connector = deviceConnector();
    // Without a connector the field keeps the status it last showed.
    if (!connector) return;
    uint64_t status = connector->currentConfiguringStatus();
    // Unfinished configuration is tested first and hides the registry state: with devices still
    // being configured and the registry not ready, the field says communicating, not loading.
    if (!connector->isAllDevicesWasConfigured())
        statusField_->setCurrentStatus(STVStatusField::kCommunicating);
    else if (status & kConfiguringStatusRegistryNotReady)
        statusField_->setCurrentStatus((status & kConfiguringStatusStartFailed)
                                           ? STVStatusField::kOffline
                                           : STVStatusField::kLoadingData);
    else
        statusField_->setCurrentStatus(STVStatusField::kReady);
}

void BackupViewController::reloadTable() {
    // model_ is made together with the table, so this one test covers both.
    if (!backupTable_) return;
    model_->reload();
    backupTable_->reloadData();
}

void BackupViewController::resetTransaction() {
    // Replacing the object destroys the old transaction, so no pointer or reference to it may be
    // kept across this call. The buttons follow because Next depends on whether changes are
    // pending.
    transaction_ = std::make_unique<STVDeviceTransaction>();
    updateCancelAndSaveButtons();
}

void BackupViewController::notifyDelegateAboutTransaction() {
    if (delegate_) delegate_->transactionWasPreparedByBackupViewController(*this);
}

void BackupViewController::applyCurrentTransaction() {
    if (currentWizardState_ == kSelection) {
        // A second Next before the agent has finished is ignored, and changes gathered since then
        // stay pending. The flag goes up before the connector is called, so a status notification
        // arriving during that call already finds the wait on.
        if (waitingForTransactionFinishingWhileAtWizardMode_) return;
        waitingForTransactionFinishingWhileAtWizardMode_ = true;
    }
    if (IDeviceConnector* connector = deviceConnector())
        connector->applyDeviceTransaction(transaction_.get());
    // The connector was given a plain pointer to the transaction that is destroyed here, so it may
    // use it only during the call above.
    resetTransaction();
    // The flag set above can turn the overlay on, so it is worked out again.
    updateActivity();
}

void BackupViewController::startToObserveDeviceConnectorNotification() {
    IDeviceConnector* connector = deviceConnector();
    if (!connector) return;
    // The connector is cast to the interface pointer here and in the handler alike, so that both
    // compare the same address. Without a connector nothing is observed until the next activation.
    deviceConnectorObservation_.start(
        {kIDeviceConnectorDeviceListChangedNotification,
         kIDeviceConnectorDeviceConfigurationStatusChangedNotification},
        static_cast<const IDeviceConnector*>(connector),
        [this](const platform::Notification& notification) {
            deviceConnectorNotificationReceived(notification);
        });
}

void BackupViewController::stopToObserveDeviceConnectorNotification() {
    deviceConnectorObservation_.stop();
}

void BackupViewController::deviceConnectorNotificationReceived(
    const platform::Notification& notification) {
    IDeviceConnector* connector = deviceConnector();
    if (!connector || notification.object != static_cast<const IDeviceConnector*>(connector))
        return;
    if (notification.name == kIDeviceConnectorDeviceListChangedNotification) {
        // The list must be refreshed before the check, which looks for the sheet's volume in
        // deviceList_.
        updateDeviceList();
        checkSelectedVolumeIsConnected();
    } else if (notification.name == kIDeviceConnectorDeviceConfigurationStatusChangedNotification) {
        updateActivity();
        updateStatusField();
        // Row texts, the buttons in the rows and the row count all depend on the configuration
        // status, so the rows are redrawn although the device list itself is unchanged.
        reloadTable();
        if (currentWizardState_ == kSelection && connector->isAllDevicesWasConfigured()) {
            updateCancelAndSaveButtons();
            if (waitingForTransactionFinishingWhileAtWizardMode_) {
                // Lowered before the delegate is told, so that each wait is reported once and the
                // delegate may switch the state or apply again from within the call.
                waitingForTransactionFinishingWhileAtWizardMode_ = false;
                if (delegate_) delegate_->transactionWasFinishedByBackupViewController(*this);
            }
        }
    }
}

void BackupViewController::nextButtonWasPressed() {
    if (delegate_) delegate_->nextButtonWasPressedInBackupViewController(*this);
}

void BackupViewController::cancelButtonWasPressed() {
    resetTransaction();
    // Rows shown as added or online only because of a pending change must go back to their former
    // look.
    reloadTable();
    if (delegate_) delegate_->cancelButtonWasPressedInBackupViewController(*this);
}

std::shared_ptr<const STVDeviceWithBackupInfo> BackupViewController::deviceAtRow(int row) const {
    // The table may still ask for, or act on, a row that a refresh has removed; callers get null
    // and do nothing.
    if (row < 0 || row >= static_cast<int>(deviceList_.size())) return nullptr;
    return deviceList_[row];
}

void BackupViewController::showFolderSelectorAction(int row) {
    // Covers the sheet and its window separately, as the window can be deleted with its parent
    // while the controller is still held.
    if (modalWindow_ || volumeSettingsController_) return;
    auto device = deviceAtRow(row);
    if (!device) return;
    auto uid = localID(*device);
    STVFolderTree::Node tree;
    // A tree saved but not yet applied wins over the connector's, so reopening the sheet shows the
    // user's latest choice. With neither a pending tree nor a connector the sheet starts from a
    // default one.
    if (transaction_->isFolderTreeExistForDeviceWithUID(uid))
        tree = transaction_->folderTreeForDeviceWithUID(uid);
    else if (IDeviceConnector* connector = deviceConnector())
        tree = connector->getFolderTreeForDeviceWithUID(uid);

    volumeSettingsController_ = std::make_unique<VolumeSettingsController>();
    volumeSettingsController_->setDeviceInfo(device);
    volumeSettingsController_->setFolderTree(tree);
    volumeSettingsController_->setDelegate(this);

    // A window-modal dialog on the settings window, opened without blocking.
    QWidget* parent = isViewLoaded() ? view()->window() : nullptr;
    auto* window = new QDialog(parent);
    modalWindow_ = window;
    window->setWindowTitle("Backup Settings");
    window->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(volumeSettingsController_->view());
    // Closing the window by the window manager counts as Cancel.
    QObject::connect(window, &QDialog::rejected, window, [this] {
        if (volumeSettingsController_) volumeSettingsController_->cancelButtonAction();
    });
    window->open();
    volumeSettingsController_->start();
}

void BackupViewController::volumeSettingsControllerSaveSettingsAction(
    VolumeSettingsController& sheet) {
    // A call from a sheet that was already replaced or closed is ignored, so it cannot write into
    // the current transaction.
    if (&sheet != volumeSettingsController_.get() || !modalWindow_) return;
    auto device = sheet.deviceInfo();
    if (device) {
        auto uid = localID(*device);
        // A device whose backup is off is added as well as given its tree; for one already enabled
        // the new tree alone is recorded.
        if (!device->backupEnabled()) transaction_->addDeviceWithUID(uid);
        transaction_->setFolderTree(sheet.folderTree(), uid);
    }
    // The delegate may apply the transaction during this call, which replaces transaction_; the
    // updates below therefore read it afresh.
    notifyDelegateAboutTransaction();
    updateCancelAndSaveButtons();
    reloadTable();
    // Comes last, because it releases the page's hold on the sheet this method was called with.
    hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
}

void BackupViewController::volumeSettingsControllerCancelAction(VolumeSettingsController& sheet) {
    if (&sheet != volumeSettingsController_.get() || !modalWindow_) return;
    hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
}

void BackupViewController::hideAndReleaseCurrentModalWindowAndVolumeSettingsController() {
    if (modalWindow_) {
        auto* window = qobject_cast<QDialog*>(modalWindow_.data());
        // Cleared first, so that a call coming back in while the window closes finds no sheet to
        // act on.
        modalWindow_ = nullptr;
        // Without this, closing the window from here could be taken for a Cancel by the user.
        QObject::disconnect(window, &QDialog::rejected, nullptr, nullptr);
        window->hide();
        // The window may be in the middle of its own rejected signal, which leads here through the
        // Cancel action, so it is deleted later from the event loop.
        window->deleteLater();
    }
    // Moving the pointer out empties the member at once, which lets showFolderSelectorAction()
    // open a new sheet.
    if (auto sheet = std::move(volumeSettingsController_)) {
        sheet->stop();
        sheet->setDelegate(nullptr);
        // The sheet may be closing from one of its own actions: it goes once that has ended.
        facade().mainQueue().perform(
            [held = std::shared_ptr<VolumeSettingsController>(std::move(sheet))] {});
    }
}

// Closes the sheet when its volume has gone. The volume is recognised by its mount point: if the
// sheet's device was at /media/disk and the refreshed list has no mounted device there, the sheet
// closes and the user is told why. An unknown mount point counts as gone.
void BackupViewController::checkSelectedVolumeIsConnected() {
    if (!volumeSettingsController_ && !modalWindow_) return;
    auto shown = volumeSettingsController_ ? volumeSettingsController_->deviceInfo() : nullptr;
    auto shownMountPoint = shown ? mountPoint(*shown) : std::nullopt;
    bool stillThere = std::any_of(deviceList_.begin(), deviceList_.end(), [&](const auto& device) {
        return shownMountPoint && mountPoint(*device) == shownMountPoint && device->mounted();
    });
    if (stillThere) return;
    hideAndReleaseCurrentModalWindowAndVolumeSettingsController();
    if (isViewLoaded())
        STVAlert::beginSheet(view(), STVAlert::Icon::kFailure, "Unable to Configure Drive",
                             "Drive was unmounted. Please mount it and try again", {"OK"});
}

void BackupViewController::removeDeviceAction(int row) {
    if (currentRemoveAlert_ || !isViewLoaded() || !view()->window()) return;
    auto device = deviceAtRow(row);
    if (!device) return;
    // The ID is kept for the alert's end, not the row, since a refresh may reorder the rows while
    // the question is open.
    std::string uid = localID(*device).value_or("");
    currentRemoveAlert_ = STVAlert::beginSheet(
        view(), STVAlert::Icon::kCaution, "Remove Device Backup?",
        "To permanently remove this device and its contents from your backups, click Ok.",
        {"OK", "Cancel"}, [this, uid](int code) { removeAlertDidEnd(code, uid); });
}

void BackupViewController::removeAlertDidEnd(int code, const std::string& uid) {
    // Cleared for either answer, so that the next removal can ask again.
    currentRemoveAlert_ = nullptr;
    if (code != STVAlert::kFirstButton || uid.empty()) return;
    // The removal is only noted in the transaction here; it goes to the connector when the
    // transaction is applied.
    transaction_->removeDeviceWithUID(uid);
    notifyDelegateAboutTransaction();
    updateCancelAndSaveButtons();
    reloadTable();
}

void BackupViewController::showSDriveFolder() {
    STVApplicationServiceFacade& services = facade();
    ProgramRunner run = [&services](const std::vector<std::string>& argv) {
        return services.runProgram(argv);
    };
    if (auto folder = ApplicationsPaths::stodrivePath())
        FileManagerActions::showFolder(*folder, run);
    // The unit is started even when the folder's path is unknown and nothing could be shown.
    services.runProgram({"systemctl", "--user", "start", STVUserUnits::kDriveUnit});
}

void BackupViewController::showBackUpIngFileAction(int row) {
    auto device = deviceAtRow(row);
    if (!device || !device->backupInfo()) return;
    const auto& info = *device->backupInfo();
    // Tested again at the click, because the operation may have changed since the cell with this
    // action was built.
    if (!info.processingFileFullPath() || info.currentOperationName() != kBackupOperation) return;
    STVApplicationServiceFacade& services = facade();
    FileManagerActions::showItem(
        *info.processingFileFullPath(),
        [&services](const std::vector<std::string>& argv) { return services.runProgram(argv); });
}

int BackupViewController::numberOfRows() const {
    // The list can hold devices while the registry is not ready; answering 0 hides them without
    // clearing it, so they return on the next reload.
    if (currentWizardState_ == kWaiting || registryNotReady()) return 0;
    return static_cast<int>(deviceList_.size());
}

// A device about to be added counts as online, so its row loses the setup button as soon as the
// sheet is saved, before the agent has handled anything.
bool BackupViewController::isNeedToShowOnlineForDevice(const IDeviceWithBackupInfo* device) const {
    if (!device) return false;
    return device->backupEnabled() || deviceType(*device) == kOnlineStoreDeviceType ||
           transaction_->isDeviceWithUIDWillBeAdded(localID(*device));
}

std::string BackupViewController::statusObjectValue(int row) const {
    auto device = deviceAtRow(row);
    if (!device) return "";
    if (readOnly(*device)) return "Limited\nAccess";
    return isNeedToShowOnlineForDevice(device.get()) ? "Online" : "";
}

BackupViewController::StatusCell BackupViewController::statusCellForRow(int row) const {
    StatusCell cell;
    auto device = deviceAtRow(row);
    if (!device) return cell;
    cell.text = statusObjectValue(row);
    // Limited access comes before online, in the same order as statusObjectValue(), so that text
    // and flags agree.
    if (readOnly(*device)) {
        cell.readOnly = true;
    } else if (isNeedToShowOnlineForDevice(device.get())) {
        cell.online = true;
    } else {
        cell.kind = StatusCell::Kind::kSetupButton;
        IDeviceConnector* connector = deviceConnector();
        // Setup is held back while this device is being configured; without a connector the button
        // stays enabled.
        cell.enabled =
            !(connector && connector->isConfiguringOfDeviceWithIDInProgress(localID(*device)));
    }
    return cell;
}

// The later tests override the earlier: a rules update wins over an active backup, and both win
// over added, connected, scanning and disconnected. A device waiting to be added that is already
// being configured thus reads "Updating Rules", not "Added".
std::string BackupViewController::statusStringForDevice(const IDeviceWithBackupInfo* device) const {
    if (!device) return "";
    std::string status;
    if (transaction_->isDeviceWithUIDWillBeAdded(localID(*device)))
        status = "Added";
    else if (device->mounted())
        status = device->scanning() ? "Scanning for files" : "Connected";
    else
        status = "Disconnected";
    IDeviceConnector* connector = deviceConnector();
    if (connector && connector->isConfiguringOfDeviceWithIDInProgress(localID(*device)))
        return "Updating Rules";
    if (device->backupInfo() && device->backupInfo()->isActive()) return "Active";
    return status;
}

std::unique_ptr<STVDeviceInformationCell> BackupViewController::informationCellForRow(int row) {
    auto device = deviceAtRow(row);
    if (!device) return nullptr;
    auto cell = std::make_unique<STVDeviceInformationCell>();
    auto info = device->backupInfo();
    cell->setTotalBackup(info ? info->totalBackupSize() : 0);
    cell->setFiles(info ? info->totalBackupFiles() : 0);
    // The online drive returns early with a title, a comment and its totals, and gets no tag,
    // status or actions.
    if (isDriveRow(*device)) {
        cell->setTitle("(s) Drive");
        cell->setComment(kDriveComment);
        return cell;
    }
    cell->setTitle(lastKnownName(*device));
    cell->setStatus(statusStringForDevice(device.get()));
    if (readOnly(*device)) {
        cell->setComment(kReadOnlyComment);
        // Set for a read-only volume in every wizard state, unlike the last lines of this method,
        // where it follows the current state.
        cell->setWizardMode(true);
        return cell;
    }
    auto uid = localID(*device);
    if (info) {
        cell->setCurrentOperationName(info->currentOperationName());
        cell->setBackingUp(info->processingFileFullPath());
        // The percentage is added only above 0 and when there is a path: /home/a.txt at 40 becomes
        // "/home/a.txt (40%)", while at 0 the path stands alone.
        if (info->percentUploaded() > 0 && cell->backingUp())
            cell->setBackingUp(*cell->backingUp() + " (" + std::to_string(info->percentUploaded()) +
                               "%)");
    }
    if (device->mounted() &&
        (device->backupEnabled() || transaction_->isDeviceWithUIDWillBeAdded(uid)))
        cell->setSettingsVisible(true);
    // The tag carries the row into the actions below, which look the device up again by it, so a
    // cell is good only for the list it was built from.
    cell->setTag(row);
    cell->setConfigureAction([this](int tag) { showFolderSelectorAction(tag); });
    cell->setRemoveAction([this](int tag) { removeDeviceAction(tag); });
    if (info && info->currentOperationName() == kBackupOperation)
        cell->setBackingUpClickAction([this](int tag) { showBackUpIngFileAction(tag); });
    IDeviceConnector* connector = deviceConnector();
    cell->setSettingsEnabled(connector && !connector->isConfiguringOfDeviceWithIDInProgress(uid) &&
                             !connector->isConfigurationUnavailableForDeviceWithID(uid));
    cell->setWizardMode(currentWizardState_ == kSelection);
    return cell;
}

std::optional<std::string> BackupViewController::toolTip(int row, int column, const QPoint& point) {
    if (column != kInformationColumn || !backupTable_) return std::nullopt;
    auto device = deviceAtRow(row);
    if (!device) return std::nullopt;
    // A fresh cell is built to learn where title and path lie, as their frames depend on its
    // contents. It cannot be null, since the row was just found.
    auto cell = informationCellForRow(row);
    QRect frame = backupTable_->visualRect(model_->index(row, column));
    if (cell->frameOfTitleForCellFrame(frame).contains(point)) return lastKnownName(*device);
    auto info = device->backupInfo();
    if (info && info->processingFileFullPath() &&
        cell->frameOfBackingUpForCellFrame(frame).contains(point))
        return info->processingFileFullPath();
    return std::nullopt;
}
