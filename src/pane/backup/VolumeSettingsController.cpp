/*
 * Ties the folder tree, the size calculator and the account's figures together for one volume's
 * sheet. The device and the tree may be given before the view exists; awakeFromNib hands them to
 * the selector, and start() then feeds the calculator from the selector. A click in the tree goes
 * straight to the calculator and decides whether Save is enabled, while the labels follow through
 * a timer that reads the calculator's sum. Save settles the database folder first and only then
 * rebuilds the rule tree for the delegate.
 */
#include "pane/backup/VolumeSettingsController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "common/STVLogger.h"
#include "common/STVStovariTools.h"
#include "common/StVDaemonIPCConnector.h"
#include "connector/IDevice.h"
#include "connector/IDeviceWithBackupInfo.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/HumanReadable.h"
#include "pane/IUserConnector.h"
#include "pane/STVAlert.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVAutoLogin.h"
#include "pane/STVStatusField.h"
#include "pane/STVTextFieldWithHandCursor.h"
#include "pane/backup/FolderTreeBuilder.h"
#include "pane/backup/FolderTreeDataSource.h"
#include "pane/backup/STVUIToolsForDevice.h"
#include "pane/backup/VolumeSettingsDelegate.h"
#include "platform/ComputerName.h"
#include "platform/SystemPaths.h"

namespace {

constexpr uint64_t kStartUpVolumeDeviceType = 2;
constexpr int kIconSize = 48;

// Not an owner: start() sets it and stop() clears it, so it must not be kept beyond the sheet's
// life.
VolumeSettingsController* currentSheet = nullptr;

// An empty style sheet takes the red away and gives the label back its normal colour.
void setColour(QLabel* label, bool red) {
    label->setStyleSheet(red ? "color: #d00000;" : "");
}

// A folder the agent will keep databases in: root's, or the user's own. One that another
// user made first (on a volume everybody may write) is for the root daemon to replace.
bool isUsableFolder(const std::string& path) {
    // lstat does not follow links, so a symbolic link is refused here even when it points to a
    // folder. A missing path fails as well.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_uid == 0 || info.st_uid == geteuid());
}

}  // namespace

VolumeSettingsController::VolumeSettingsController() : calculator_(facade().mainQueue()) {}

// The calculator and the selector are members and outlive this body, so their delegates are
// cleared here; otherwise they could still call a sheet that is half destroyed.
VolumeSettingsController::~VolumeSettingsController() {
    stop();
    calculator_.setDelegate(nullptr);
    folderSelector_.setDelegate(nullptr);
}

// Null when there is no alert, when it has been deleted, or when the sheet shown is not a
// QMessageBox.
QMessageBox* VolumeSettingsController::permissionsAlert() const {
    return qobject_cast<QMessageBox*>(permissionsAlert_.data());
}

VolumeSettingsController* VolumeSettingsController::sharedVolumeSettingsController() {
    return currentSheet;
}

// Before the view is loaded the device is only stored, because the picture's label does not exist
// yet; awakeFromNib applies it later.
void VolumeSettingsController::setDeviceInfo(std::shared_ptr<const IDeviceWithBackupInfo> device) {
    deviceInfo_ = std::move(device);
    if (!isViewLoaded()) return;
    folderSelector_.setDeviceInfo(deviceInfo_);
    imageView_->setPixmap(QPixmap::fromImage(
        STVUIToolsForDevice::imageForDevice(deviceInfo_.get())
            .scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Replaces the stored rules, and the tree on screen too if there is one. The snapshot that Save
// compares with is not taken again here.
void VolumeSettingsController::setFolderTree(STVFolderTree::Node tree) {
    folderTree_ = std::move(tree);
    if (isViewLoaded()) folderSelector_.setFolderTree(folderTree_);
}

// Creates the widgets that the other methods reach through raw pointers. They belong to the
// returned view through its layouts, so the pointers are good only while that view lives, which is
// why those methods ask isViewLoaded() first.
std::unique_ptr<QWidget> VolumeSettingsController::loadView() {
    auto view = std::make_unique<QWidget>();
    view->setMinimumSize(520, 460);
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 12, 16, 10);
    layout->setSpacing(8);

    auto* top = new QHBoxLayout;
    imageView_ = new QLabel;
    imageView_->setFixedSize(kIconSize, kIconSize);
    computerName_ = new QLabel;
    QFont bold = computerName_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    computerName_->setFont(bold);
    top->addWidget(imageView_);
    top->addWidget(computerName_, 1);
    layout->addLayout(top);

    layout->addWidget(new QLabel("Choose the folders to back up:"));
    layout->addWidget(folderSelector_.view(), 1);

    unaccessibleSelected_ = new QWidget;
    auto* warning = new QHBoxLayout(unaccessibleSelected_);
    warning->setContentsMargins(0, 0, 0, 0);
    auto* warningImage = new QLabel;
    warningImage->setPixmap(
        view->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(22, 22));
    auto* warningText = new QLabel(
        "Some checked folders cannot be read by you.\nTheir files will not be backed up.");
    warning->addWidget(warningImage);
    warning->addWidget(warningText, 1);
    // The fixed height is the same amount by which the window grows and shrinks when the warning
    // comes and goes.
    unaccessibleSelected_->setFixedHeight(kWarningHeight);
    unaccessibleSelected_->hide();
    layout->addWidget(unaccessibleSelected_);

    auto* figures = new QGridLayout;
    figures->setHorizontalSpacing(12);
    checkedSizeLabel_ = new QLabel;
    planSizeLabel_ = new QLabel;
    remainingSizeLabel_ = new QLabel;
    figures->addWidget(new QLabel("Selected:"), 0, 0);
    figures->addWidget(checkedSizeLabel_, 0, 1);
    figures->addWidget(new QLabel("Plan size:"), 1, 0);
    figures->addWidget(planSizeLabel_, 1, 1);
    figures->addWidget(new QLabel("Remaining:"), 2, 0);
    figures->addWidget(remainingSizeLabel_, 2, 1);
    upgradeAccountLink_ = new STVTextFieldWithHandCursor("Upgrade your account");
    upgradeAccountLink_->setStyleSheet("color: #0000ee; text-decoration: underline;");
    figures->addWidget(upgradeAccountLink_, 2, 2, Qt::AlignRight);
    figures->setColumnStretch(2, 1);
    layout->addLayout(figures);

    // The over-quota notice stands over the tree, just above the figures.
    exceedStorageView_ = new QFrame(view.get());
    exceedStorageView_->setObjectName("exceedStorage");
    exceedStorageView_->setStyleSheet(
        "#exceedStorage { background: #fff6d5; border: 1px solid #c8a200; border-radius: 6px; }");
    auto* notice = new QHBoxLayout(exceedStorageView_);
    notice->setContentsMargins(10, 6, 6, 6);
    notice->addWidget(new QLabel(
        "The checked folders do not fit in your plan.\nUncheck some folders, or upgrade your "
        "account."));
    auto* close = new QToolButton;
    close->setText("\u00d7");
    close->setAutoRaise(true);
    notice->addWidget(close, 0, Qt::AlignTop);
    // The button is also the context object, so the connection ends with it and the lambda cannot
    // run after the view has gone.
    QObject::connect(close, &QToolButton::clicked, close, [this] { exceedStorageClose(); });
    exceedStorageView_->hide();

    statusField_ = new STVStatusField(facade().mainQueue());
    layout->addWidget(statusField_);

    auto* buttons = new QHBoxLayout;
    auto* uncheck = new QPushButton("Uncheck All");
    auto* cancel = new QPushButton("Cancel");
    saveButton_ = new QPushButton("Save");
    saveButton_->setDefault(true);
    buttons->addWidget(uncheck);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(saveButton_);
    layout->addLayout(buttons);
    QObject::connect(uncheck, &QPushButton::clicked, uncheck, [this] { uncheckAll(); });
    QObject::connect(cancel, &QPushButton::clicked, cancel, [this] { cancelButtonAction(); });
    QObject::connect(saveButton_, &QPushButton::clicked, saveButton_,
                     [this] { saveButtonAction(); });
    return view;
}

// Needs the widgets from loadView. The selector gets its device and tree before this object
// becomes its delegate, and the snapshot is taken only once the tree is in, so it describes the
// stored selection. Save starts disabled because nothing differs from that snapshot yet.
void VolumeSettingsController::awakeFromNib() {
    isCanseledGetPermissions_ = false;
    folderSelector_.setDeviceInfo(deviceInfo_);
    folderSelector_.setFolderTree(folderTree_);
    folderSelector_.setDelegate(this);
    calculator_.setDelegate(this);
    startTreeSnapshot_ = currentTreeSnapshot();
    setSaveEnabled(false);
    upgradeAccountLink_->setAction(
        [this](STVTextFieldWithHandCursor&) { openUpgradeAccountPage(); });
    imageView_->setPixmap(QPixmap::fromImage(
        STVUIToolsForDevice::imageForDevice(deviceInfo_.get())
            .scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // The computer as its volumes' backups are named ("Data on NAME"), in capitals.
    computerName_->setText(QString::fromStdString(
        "Settings for " +
        platform::ComputerName::upperCase(platform::ComputerName::localizedName())));
    updateFieldsAndShowWindowIfNeeded();
}

void VolumeSettingsController::setSaveEnabled(bool enabled) {
    if (isViewLoaded()) saveButton_->setEnabled(enabled);
}

// Gives the folder paths of the nodes the user has acted on, in the order the builder finds them.
// Without a root node the list is empty, which the caller treats as nothing to save.
std::vector<std::string> VolumeSettingsController::currentTreeSnapshot() {
    std::vector<FolderTreeNode::Ptr> nodes;
    if (auto root = folderSelector_.rootNode())
        FolderTreeBuilder::findUserAffectedNodes(root, nodes);
    std::vector<std::string> paths;
    for (const auto& node : nodes) paths.push_back(node->folderPath());
    return paths;
}

// Reads the selection from the selector, so the device and the tree have to be set before this
// call.
void VolumeSettingsController::start() {
    view();
    currentSheet = this;
    calculator_.startWorking();
    std::vector<FolderTreeNode::Ptr> nodes;
    if (auto root = folderSelector_.rootNode())
        FolderTreeBuilder::findUserAffectedNodes(root, nodes);
    // The stored selection is replayed as if it had just been clicked, so the calculator's sum
    // covers it before the user touches anything.
    for (const auto& node : nodes) {
        if (node->userSelected()) calculator_.pathWasChecked(node->folderPath());
        if (node->userExcluded()) calculator_.pathWasUnchecked(node->folderPath());
    }
    // A second start() without a stop() keeps the running timer instead of adding another. The
    // timer's callback uses this object, so stop() has to drop it before the sheet goes.
    if (!checkTimer_)
        checkTimer_ = facade().mainQueue().schedule(kRefreshInterval, kRefreshInterval, [this] {
            if (calculator_.isWorking()) updateFieldsAndShowWindowIfNeeded();
        });
    // The tree is opened on a later turn of the main queue. The weak pointer expires with the
    // sheet, and as both run on the main thread the sheet cannot vanish between the test and the
    // call.
    facade().mainQueue().perform([this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) expandUserHomeFolderIfNeeded();
    });
}

// May be called more than once; the destructor calls it again. The shared pointer is cleared only
// if it still names this sheet, so stopping an old sheet does not unregister one started after it.
void VolumeSettingsController::stop() {
    if (currentSheet == this) currentSheet = nullptr;
    calculator_.stopWorking();
    checkTimer_.reset();
    hideExceedStorageTooltip();
}

// Works out what the plan has left under the present selection. With 10 GB left on the account, 5
// GB already backed up from this device and 12 GB checked, 10 + 5 - 12 leaves 3 GB. With 18 GB
// checked the result is -3 GB, shown as a positive size followed by " over". A device without a
// record or a known total counts as 0.
void VolumeSettingsController::updateFieldsAndShowWindowIfNeeded() {
    if (!isViewLoaded()) return;
    const int64_t checked = calculator_.getSummarySize();
    int64_t ownTotal = 0;
    if (deviceInfo_ && deviceInfo_->device())
        ownTotal = accountInfoKeeper()
                       .totalToBackupSizeForDeviceWithID(deviceInfo_->device()->localID())
                       .value_or(0);
    // The device's own backup is given back: the selection replaces it.
    const int64_t remaining = accountInfoKeeper().remainingSizeInBytes() + ownTotal - checked;

    planSizeLabel_->setText(QString::fromStdString(accountInfoKeeper().planSize()));
    checkedSizeLabel_->setText(
        QString::fromStdString(HumanReadable::humanReadableSize(static_cast<double>(checked))));
    remainingSizeLabel_->setText(QString::fromStdString(
        remaining < 0 ? HumanReadable::humanReadableSize(-static_cast<double>(remaining)) + " over"
                      : HumanReadable::humanReadableSize(static_cast<double>(remaining))));
    // Acts only when the limit is crossed, with figuresRed_ remembering the side. A notice the
    // user has closed therefore stays closed on the next timer ticks, and returns only after the
    // figures have been above 0 and fallen again. Exactly 0 left already counts as full.
    if (remaining <= 0 && !figuresRed_) {
        showExceedStorageTooltip();
        setFiguresRed(true);
    } else if (remaining > 0 && figuresRed_) {
        hideExceedStorageTooltip();
        setFiguresRed(false);
    }
    statusField_->setCurrentStatus(calculator_.isCalculationInProgress()
                                       ? STVStatusField::kCalculatingStorage
                                       : STVStatusField::kReady);
}

void VolumeSettingsController::setFiguresRed(bool red) {
    figuresRed_ = red;
    setColour(checkedSizeLabel_, red);
    setColour(remainingSizeLabel_, red);
}

// isHidden() tells whether the notice itself was hidden, so the answer does not depend on the
// sheet's window being on screen.
bool VolumeSettingsController::isExceedStorageShown() const {
    // The views go with the sheet's window, which may close first.
    return isViewLoaded() && !exceedStorageView_->isHidden();
}

// The notice is in no layout, so its size and place are set by hand each time it is shown.
void VolumeSettingsController::showExceedStorageTooltip() {
    if (!isViewLoaded() || isExceedStorageShown()) return;
    // Just above the selected size, a quarter along it, inside the sheet.
    exceedStorageView_->adjustSize();
    QPoint anchor = checkedSizeLabel_->mapTo(view(), QPoint(checkedSizeLabel_->width() / 4, 0));
    // Centres the notice on the anchor but keeps 8 pixels free at the sides. In a view 520 wide, a
    // notice 300 wide may start between 8 and 212; an anchor at 100 asks for -50 and gets 8. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow.
    int x = std::clamp(anchor.x() - exceedStorageView_->width() / 2, 8,
                       std::max(8, view()->width() - exceedStorageView_->width() - 8));
    exceedStorageView_->move(x, std::max(0, anchor.y() - exceedStorageView_->height() - 5));
    exceedStorageView_->show();
    exceedStorageView_->raise();
}

void VolumeSettingsController::hideExceedStorageTooltip() {
    if (isExceedStorageShown()) exceedStorageView_->hide();
}

void VolumeSettingsController::exceedStorageClose() {
    hideExceedStorageTooltip();
}

// The window grows by the warning's height so that the tree need not give up that room. The flag
// makes repeated calls harmless; without it each one would enlarge the window again. A view that
// is its own window is not resized.
void VolumeSettingsController::showMessageUnaccessibleFoldersSelected() {
    if (unacessibleMessageShown_ || !isViewLoaded()) return;
    unacessibleMessageShown_ = true;
    unaccessibleSelected_->show();
    QWidget* window = view()->window();
    if (window != view()) window->resize(window->width(), window->height() + kWarningHeight);
}

// Takes back exactly what showing the warning added, and does nothing unless it was shown.
void VolumeSettingsController::hideMessageUnaccessibleFoldersSelected() {
    if (!unacessibleMessageShown_ || !isViewLoaded()) return;
    unacessibleMessageShown_ = false;
    unaccessibleSelected_->hide();
    QWidget* window = view()->window();
    if (window != view()) window->resize(window->width(), window->height() - kWarningHeight);
}

// Passes a click on to the calculator; any state other than checked, a partly checked one
// included, is reported as unchecked.
void VolumeSettingsController::folderSelectorControllerChangedSelectionForNode(
    FolderSelectorController&, const FolderTreeNode::Ptr& node) {
    if (node->state() == FolderTreeNode::State::kChecked)
        calculator_.pathWasChecked(node->folderPath());
    else
        calculator_.pathWasUnchecked(node->folderPath());
    auto current = currentTreeSnapshot();
    // Clicking back to the starting selection disables Save again. After a failed save the same
    // selection may still be saved, so that the user can retry, but an empty one may not.
    setSaveEnabled(!current.empty() &&
                   (current != startTreeSnapshot_ || isCanseledGetPermissions_));
}

// The calculator is told once for the whole tree instead of node by node. The data source hears of
// it last, when the nodes already have their new state.
void VolumeSettingsController::uncheckAll() {
    calculator_.userWasUncheckedAll();
    if (auto root = folderSelector_.rootNode())
        root->setState(FolderTreeNode::State::kUnchecked, true, true);
    setSaveEnabled(false);
    folderSelector_.outlineDataSource()->statesChanged();
}

// The database path is formed first and its last part dropped: "/a/b/c" gives "/a/b". There is no
// result for a device without a record or when no path can be formed.
std::optional<std::string> VolumeSettingsController::databaseFolderForDevice(
    const IDeviceWithBackupInfo& device) {
    auto record = device.device();
    if (!record) return std::nullopt;
    // Only the folder is used: the device's id stands in for the account's.
    auto path = STVStovariTools::databasePathForDeviceWithMountPoint(
        record->lastKnownMountPoint(), record->specificMacFileSystem(), record->localID());
    if (!path) return std::nullopt;
    return std::filesystem::path(*path).parent_path().string();
}

// Answers whether Save may go on. Without a device or a folder path it returns false with no
// alert; the later failures are logged and shown on the sheet.
bool VolumeSettingsController::makeDatabaseFolder() {
    if (!deviceInfo_ || !deviceInfo_->device()) return false;
    auto folder = databaseFolderForDevice(*deviceInfo_);
    if (!folder) return false;
    std::string reason;
    // The daemon has no socket for this user: the volume's access is not the matter.
    bool unserved = false;
    if (deviceInfo_->device()->specificMacFileSystem()) {
        // Nothing to make when a usable folder is there; otherwise only root may make it at a
        // volume's root, and Save waits for the root daemon's answer.
        if (isUsableFolder(*folder)) return true;
        StVDaemonIPCConnector daemon;
        // mkdir is asked only after a successful connect, so when the connection fails the reason
        // is still empty and gets its text below.
        bool made = daemon.connect() && daemon.mkdir(*folder, &reason);
        unserved = daemon.hadNoSocket();
        daemon.disconnect();
        if (made) return true;
        if (reason.empty()) reason = "The root daemon is not running.";
    } else {
        // access() fails for a missing folder as well as for one without write permission, so on
        // these file systems the folder has to be there already.
        if (::access(folder->c_str(), W_OK) == 0) return true;
        reason = "it cannot be written";
    }
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, "", "The database folder `" + *folder + "' cannot be made: " + reason,
        false);
    // The exact reason is shown only when the daemon had no socket for this user. In the other
    // cases the alert gives its general text about permissions, and the reason is found in the
    // log.
    showPermissionsAlert(unserved ? std::optional<std::string>(reason) : std::nullopt);
    return false;
}

// The pointer to the alert becomes null by itself when the alert is deleted. A second failure
// while one is open therefore adds no other, and a later one can be shown again.
void VolumeSettingsController::showPermissionsAlert(const std::optional<std::string>& why) {
    if (permissionsAlert_ || !isViewLoaded()) return;
    // On the sheet itself: the over-quota notice is seldom there to carry it.
    permissionsAlert_ = STVAlert::beginSheet(
        view(), STVAlert::Icon::kFailure, "Unable to Configure Drive",
        why.value_or("Stovari is unable to monitor this volume. Please check the system "
                     "permissions and ensure you have read-write access to the volume."),
        {"OK"});
}

void VolumeSettingsController::saveButtonAction() {
    bool ok = makeDatabaseFolder();
    // A missing delegate is handled like a refused folder: the sheet stays open, and the flag
    // keeps Save available for another try with the same selection.
    if (!ok || !delegate_) {
        isCanseledGetPermissions_ = true;
        setSaveEnabled(true);
        return;
    }
    hideExceedStorageTooltip();
    // The rule tree is rebuilt before the delegate is called, so that folderTree() gives it the
    // selection as it is now. Up to here folderTree_ still holds the rules the sheet was given.
    folderTree_ = folderSelector_.buildFolderTree();
    startTreeSnapshot_ = currentTreeSnapshot();
    isCanseledGetPermissions_ = false;
    // The delegate closes the sheet: nothing of the sheet is touched after it.
    delegate_->volumeSettingsControllerSaveSettingsAction(*this);
}

// The tree is not rebuilt, so folderTree() still returns the rules last set or saved. The delegate
// may close the sheet, so its call comes last.
void VolumeSettingsController::cancelButtonAction() {
    hideExceedStorageTooltip();
    startTreeSnapshot_.clear();
    if (delegate_) delegate_->volumeSettingsControllerCancelAction(*this);
}

void VolumeSettingsController::openUpgradeAccountPage() {
    IUserConnector* connector = userConnector();
    if (!connector) return;
    // Held in a member so that the login object outlives this call; another click replaces it.
    // Without a connector, or when it returns no login object, the click does nothing.
    upgradeAutoLogin_ = connector->getAutoLoginWithLocation("UPGRADE");
    if (upgradeAutoLogin_) upgradeAutoLogin_->run();
}

// On the start-up volume the tree opens at the user's home folder, or at "/" when that is unknown.
// Any other volume, and a sheet without a device, shows its root.
void VolumeSettingsController::expandUserHomeFolderIfNeeded() {
    auto record = deviceInfo_ ? deviceInfo_->device() : nullptr;
    if (record && record->deviceType() == kStartUpVolumeDeviceType) {
        folderSelector_.revealPath(platform::paths::homeDirectory().value_or("/"));
        return;
    }
    folderSelector_.revealRoot();
}
