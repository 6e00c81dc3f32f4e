/*
 * Shows the backup's figures as a table of counts and sizes, with a progress bar, a sentence and a
 * summary of the plan. acquireInfo() is the centre: it takes the connector's current figures and
 * refills every field. It runs when the view awakes, at each activation, on a repeating timer
 * while the tab is active, and at the first device list change after an activation. The two
 * buttons each start an automatic login, whose object is held until it reports its end.
 */
#include "pane/DataStatusViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "common/STVBackupTools.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/IDeviceConnector.h"
#include "pane/IUserConnector.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVStatusField.h"

namespace {

// loadView() pairs captions and fields by position while acquireInfo() picks the fields by Row, so
// the order here must follow that enum.
const char* const kRowCaptions[] = {"To back up",    "Completed", "Remaining",      "Deleted",
                                    "Courier drive", "(s) Drive", "Stored in total"};
constexpr const char* kBackupString = "Backup %.0f%% complete, %s %s left";

// Groups the digits as the system's locale does: 1234567 becomes "1,234,567" in US English.
std::string groupedCount(int64_t count) {
    return QLocale::system().toString(static_cast<qlonglong>(count)).toStdString();
}

void setColor(QLabel* label, const char* color) {
    label->setStyleSheet(QString("color: %1;").arg(color));
}

}  // namespace

// Both callbacks capture this, so they are ended before the other members go.
DataStatusViewController::~DataStatusViewController() {
    deviceListObservation_.stop();
    timer_.reset();
}

std::unique_ptr<QWidget> DataStatusViewController::loadView() {
    auto view = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(view.get());
    layout->setContentsMargins(16, 10, 16, 8);
    layout->setSpacing(6);

    auto* top = new QHBoxLayout;
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(6);
    auto* filesHeader = new QLabel("Files");
    auto* sizeHeader = new QLabel("Size");
    QFont bold = filesHeader->font();
    bold.setBold(true);
    filesHeader->setFont(bold);
    sizeHeader->setFont(bold);
    grid->addWidget(filesHeader, 0, 1, Qt::AlignRight);
    grid->addWidget(sizeHeader, 0, 2, Qt::AlignRight);
    // Grid row 0 holds the headers, so each figure row sits one lower than its index.
    for (int row = 0; row < kRowCount; ++row) {
        grid->addWidget(new QLabel(QString(kRowCaptions[row]) + ":"), row + 1, 0);
        countFields_[row] = new QLabel("-");
        sizeFields_[row] = new QLabel("-");
        grid->addWidget(countFields_[row], row + 1, 1, Qt::AlignRight);
        grid->addWidget(sizeFields_[row], row + 1, 2, Qt::AlignRight);
    }
    top->addLayout(grid);
    top->addSpacing(32);

    auto* plan = new QVBoxLayout;
    plan->setSpacing(4);
    selectedLabel_ = new QLabel;
    remainingLabel_ = new QLabel;
    notEnoughSpaceLabel_ =
        new QLabel("Your selection is larger than your plan. Upgrade your plan to back it all up.");
    notEnoughSpaceLabel_->setWordWrap(true);
    setColor(notEnoughSpaceLabel_, "#c00000");
    auto* upgrade = new QPushButton("Upgrade Plan");
    auto* online = new QPushButton("Stovari Online");
    plan->addWidget(selectedLabel_);
    plan->addWidget(remainingLabel_);
    plan->addWidget(notEnoughSpaceLabel_);
    plan->addStretch();
    plan->addWidget(upgrade);
    plan->addWidget(online);
    top->addLayout(plan, 1);
    layout->addLayout(top);
    layout->addStretch();

    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    layout->addWidget(progress_);
    auto* sentenceRow = new QHBoxLayout;
    backupPercentageText_ = new QLabel;
    isConfiguringLabel_ = new QLabel("Setting up your backup...");
    // Keeps the label's place in the row while it is hidden, so the layout does not shift when the
    // setup ends.
    QSizePolicy keepRoom = isConfiguringLabel_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    isConfiguringLabel_->setSizePolicy(keepRoom);
    sentenceRow->addWidget(backupPercentageText_);
    sentenceRow->addStretch();
    sentenceRow->addWidget(isConfiguringLabel_);
    layout->addLayout(sentenceRow);

    auto* status = new STVStatusField(facade().mainQueue());
    setStatusField(status);
    layout->addWidget(status);

    QObject::connect(upgrade, &QPushButton::clicked, [this] { upgradeButtonPressed(); });
    QObject::connect(online, &QPushButton::clicked, [this] { stovariOnlineButtonPressed(); });
    return view;
}

void DataStatusViewController::awakeFromNib() {
    ViewControllerWithStatus::awakeFromNib();
    acquireInfo();
}

void DataStatusViewController::becomeActive() {
    const IDeviceConnector* connector = deviceConnector();
    deviceListObservation_.start({kIDeviceConnectorDeviceListChangedNotification}, connector,
                                 [this](const platform::Notification&) { forceUpdate(); });
    acquireInfo();
    // The timer first fires after a full interval, hence the direct acquireInfo() above. A timer
    // already running is kept when the tab is activated twice.
    if (!timer_)
        timer_ = facade().mainQueue().schedule(kRefreshInterval, kRefreshInterval,
                                               [this] { acquireInfo(); });
    ViewControllerWithStatus::becomeActive();
}

// An empty timer_ also marks the tab as inactive: forceUpdate() then refreshes nothing.
void DataStatusViewController::becomeNotActive() {
    timer_.reset();
    ViewControllerWithStatus::becomeNotActive();
}

void DataStatusViewController::forceUpdate() {
    if (timer_) acquireInfo();
    // Only the first change after an activation.
    deviceListObservation_.stop();
}

// A missing, zero or negative count is shown as "-", so the table never displays a plain 0.
std::string DataStatusViewController::checkNullFiles(std::optional<int64_t> count) {
    if (!count || *count <= 0) return "-";
    return groupedCount(*count);
}

std::string DataStatusViewController::checkNullSize(std::optional<int64_t> bytes) {
    if (!bytes || *bytes <= 0) return "-";
    return humanReadableSize(*bytes);
}

// Starts in TB (1024 to the fourth bytes) and multiplies by 1024 until the value reaches 1 or the
// unit is KB. 1610612736 bytes are about 0.0015 TB, then 1.5 GB, shown as "1.50 GB"; 512 bytes end
// as "0.50 KB". A negative size gives "0 bytes". Zero skips the loop and would read "0.00 TB", but
// checkNullSize() turns it into "-" beforehand.
std::string DataStatusViewController::humanReadableSize(int64_t bytes) {
    static const char* const kUnits[] = {"TB", "GB", "MB", "KB"};
    float value = static_cast<float>(static_cast<double>(bytes) / 1099511627776.0);
    size_t unit = 0;
    while (value < 1 && value > 0 && unit + 1 < std::size(kUnits)) {
        value *= 1024;
        ++unit;
    }
    char text[64];
    if (value < 0) {
        snprintf(text, sizeof text, "%.0f %s", 0.0, "bytes");
    } else {
        snprintf(text, sizeof text, "%.2f %s", static_cast<double>(value), kUnits[unit]);
    }
    return text;
}

std::string DataStatusViewController::progressSentence(double progress,
                                                       std::optional<int64_t> remaining) {
    // Cut, not rounded, so that 100% appears only once it is reached: 99.7 with one file remaining
    // reads "Backup 99% complete, 1 file left". A missing remaining count is taken as 0.
    double percentage = std::min(100.0, std::trunc(progress));
    int64_t left = remaining.value_or(0);
    std::string count = left == 0 ? "0" : groupedCount(left);
    char text[160];
    snprintf(text, sizeof text, kBackupString, percentage, count.c_str(),
             left == 1 ? "file" : "files");
    return text;
}

void DataStatusViewController::acquireInfo() {
    // Before loadView() has run, the labels filled below do not exist.
    if (!isViewLoaded()) return;
    std::shared_ptr<STVCommonInfo> info = userConnector()->commonInfo();
    // Just after a login the agent has no figures yet: the tab says no percentage rather than
    // "0% complete, 0 files left".
    const bool hasFigures = info != nullptr;
    // A default object stands in for the missing figures, so the code below needs no null checks.
    if (!info) info = std::make_shared<STVCommonInfo>();
    isConfiguringLabel_->setVisible(info->isConfiguring());
    auto fill = [this](Row row, ICommonInfo::Number count, ICommonInfo::Number size) {
        countFields_[row]->setText(QString::fromStdString(checkNullFiles(count)));
        sizeFields_[row]->setText(QString::fromStdString(checkNullSize(size)));
    };
    fill(kRemaining, info->remaining(), info->remainingSize());
    fill(kTotalStorage, info->totalStorage(), info->totalStorageSize());
    fill(kToBackUp, info->totalToBackup(), info->totalToBackupSize());
    fill(kSDrive, info->sDrive(), info->sDriveSize());
    fill(kCourierDrive, info->courierDrive(), info->courierDriveSize());
    fill(kDeleted, info->deleted(), info->deletedSize());
    // Nothing stored yet: nothing counts as completed.
    if (info->totalStorageSize().value_or(0) < 1 && info->totalStorage().value_or(0) < 1) {
        fill(kCompleted, std::nullopt, std::nullopt);
    } else {
        fill(kCompleted, info->completed(), info->completedSize());
    }
    // Missing figures go in as 0. The bar takes whole percents, cut like those in the sentence,
    // and the result is clamped to its range of 0 to 100.
    double progress = STVBackupTools::progressWithBackupedSize(
        info->completedSize().value_or(0), info->totalToBackupSize().value_or(0),
        info->completed().value_or(0), info->totalToBackup().value_or(0));
    progress_->setValue(static_cast<int>(std::clamp(progress, 0.0, 100.0)));
    backupPercentageText_->setText(
        hasFigures ? QString::fromStdString(progressSentence(progress, info->remaining())) : "");

    AccountInfoKeeper& keeper = accountInfoKeeper();
    selectedLabel_->setText(QString::fromStdString("Selected: " + keeper.selectedSize()));
    remainingLabel_->setText(QString::fromStdString("Remaining: " + keeper.remainingSize()));
    std::optional<int64_t> remaining;
    // What the plan leaves after the stored data; negative when more is stored than the plan
    // holds. It stays empty when the stored size is unknown, which checkRemainingSize() shows in
    // black without a warning.
    if (info->totalStorageSize()) remaining = keeper.planSizeInBytes() - *info->totalStorageSize();
    checkRemainingSize(remaining);
}

// Colours the plan's texts by the space left. With a plan of 100 GB, 90 GB stored leave 10 GB,
// which is under 15% and turns the texts orange; 110 GB stored leave -10 GB, which turns them red
// and shows the warning. Exactly 15% left stays black, and nothing left of such a plan is orange,
// not red.
void DataStatusViewController::checkRemainingSize(std::optional<int64_t> remaining) {
    const char* color = "black";
    bool warning = false;
    if (remaining) {
        if (*remaining < 0) {
            color = "#c00000";
            warning = true;
        } else if (static_cast<double>(*remaining) <
                   0.15 * static_cast<double>(accountInfoKeeper().planSizeInBytes())) {
            color = "#d07000";
        }
    }
    setColor(selectedLabel_, color);
    setColor(remainingLabel_, color);
    // Keeps its room while hidden, so the buttons below do not move.
    QSizePolicy policy = notEnoughSpaceLabel_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    notEnoughSpaceLabel_->setSizePolicy(policy);
    notEnoughSpaceLabel_->setVisible(warning);
}

// A processor already held means that this button's login is still under way, so another click
// does nothing. When the connector gives none, the member stays empty and the next click tries
// again. The reference lets the member own the processor before run(), which autoLoginDidFinish()
// needs to recognise it by its address.
void DataStatusViewController::startAutoLogin(const char* location,
                                              std::unique_ptr<STVAutoLogin>& processor) {
    if (processor) return;
    processor = userConnector()->getAutoLoginWithLocation(location);
    if (!processor) return;
    processor->setDelegate(this);
    processor->run();
}

void DataStatusViewController::upgradeButtonPressed() {
    startAutoLogin("UPGRADE", upgradePlanProcessor_);
}

void DataStatusViewController::stovariOnlineButtonPressed() {
    startAutoLogin("PORTAL", stovariOnlineProcessor_);
}

// Finds which button's login ended and frees its slot, so that the button works again. The
// delegate is cleared first, so the processor holds no pointer to this tab while it is destroyed.
// After the reset autoLogin refers to a destroyed object and must not be used. A login that
// matches neither member is ignored.
void DataStatusViewController::autoLoginDidFinish(STVAutoLogin& autoLogin) {
    if (&autoLogin == upgradePlanProcessor_.get()) {
        upgradePlanProcessor_->setDelegate(nullptr);
        upgradePlanProcessor_.reset();
    } else if (&autoLogin == stovariOnlineProcessor_.get()) {
        stovariOnlineProcessor_->setDelegate(nullptr);
        stovariOnlineProcessor_.reset();
    }
}
