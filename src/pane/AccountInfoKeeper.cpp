/*
 * Turns the agent's account info and storage totals into the texts, colours and byte counts that
 * the settings windows read. Two paths feed the state: updateInfo() copies the account's own data,
 * the plan size included, when a change is announced, and recalculate() combines that plan size
 * with the stored total on each timer tick. A new plan therefore reaches the remaining size only
 * at the next tick. The date is formatted separately, so that a changed desktop setting needs no
 * new read of the account.
 */
#include "pane/AccountInfoKeeper.h"

#include "pane/DesktopServices.h"
#include "pane/HumanReadable.h"
#include "pane/IDeviceConnector.h"
#include "pane/IUserConnector.h"

AccountInfoKeeper::AccountInfoKeeper(IUserConnector* userConnector,
                                     IDeviceConnector* deviceConnector, MainQueue& mainQueue,
                                     DateText dateText)
    : userConnector_(userConnector),
      deviceConnector_(deviceConnector),
      mainQueue_(mainQueue),
      dateText_(std::move(dateText)) {
    // Runs from construction to destruction, whether or not the keeper is started, and formats the
    // date anew from the cached account info.
    userDefaultsChanged_.start({kUserDefaultsDidChangeNotification}, nullptr,
                               [this](const platform::Notification&) { updateFormattedDate(); });
}

AccountInfoKeeper::~AccountInfoKeeper() {
    userDefaultsChanged_.stop();
    stop();
}

void AccountInfoKeeper::start() {
    if (userConnector_) {
        accountInfoChanged_.start({kIUserConnectorAccountInfoChangedNotification}, userConnector_,
                                  [this](const platform::Notification&) { updateInfo(); });
    }
    updateInfo();
    // Set after updateInfo(), which leaves both texts alone. Starting again while the timer exists
    // also shows this text, until that timer's next tick.
    selectedSize_ = kLoadingText;
    remainingSize_ = kLoadingText;
    if (!timer_) {
        timer_ = mainQueue_.schedule(kFirstRecalculation, kRecalculationInterval,
                                     [this] { recalculate(); });
    }
}

void AccountInfoKeeper::stop() {
    accountInfoChanged_.stop();
    timer_.reset();
}

void AccountInfoKeeper::updateInfo() {
    accountInfo_ = userConnector_ ? userConnector_->accountInfo() : std::nullopt;
    email_ = accountInfo_ ? accountInfo_->email().value_or("") : "";
    accountId_ = accountInfo_ ? accountInfo_->clientID().value_or("") : "";
    // Binary gigabytes: a plan of 5 becomes 5 << 30 = 5368709120 bytes. The value is widened to 64
    // bits before the shift, so that large plans are not cut off.
    planSizeInBytes_ =
        accountInfo_ ? static_cast<int64_t>(static_cast<uint64_t>(accountInfo_->planSizeGB()) << 30)
                     : 0;
    planSize_ = HumanReadable::humanReadableSizeNonPositiveValueSubstitutionOrNil(
        static_cast<double>(planSizeInBytes_), "-", true);
    updateFormattedDate();
}

void AccountInfoKeeper::updateFormattedDate() {
    formatedDate_.clear();
    if (accountInfo_ && accountInfo_->signupDate() && dateText_)
        formatedDate_ = dateText_(*accountInfo_->signupDate());
}

void AccountInfoKeeper::recalculate() {
    std::shared_ptr<STVCommonInfo> info = userConnector_ ? userConnector_->commonInfo() : nullptr;
    bool configuring = info && info->isConfiguring();
    // The flag is stored before the post, so an observer that asks the keeper reads the new state.
    if (configuring != configuringInProgress_) {
        configuringInProgress_ = configuring;
        platform::NotificationCenter::defaultCenter().post(
            kAccountInfoKeeperConfiguringInProgressKey, this);
    }
    uint64_t configuringStatus =
        deviceConnector_ ? deviceConnector_->currentConfiguringStatus() : 0;
    const bool unavailable =
        (configuringStatus & (kConfiguringStatusStartFailed | kConfiguringStatusWaitsForUser)) != 0;
    std::optional<int64_t> stored = info ? info->totalStorageSize() : std::nullopt;
    const int64_t storedBytes = stored.value_or(0);
    // Goes negative when more is stored than the plan holds: 5 GB less 6 GB gives -1073741824, and
    // both colours turn red. Exactly full stays black.
    remainingSizeInBytes_ = unavailable && storedBytes == 0 ? 0 : planSizeInBytes_ - storedBytes;
    const std::string placeholder = unavailable ? "-" : "0 bytes";
    // Without the agent's totals there is no stored size to show.
    selectedSize_ = stored ? HumanReadable::humanReadableSizeNonPositiveValueSubstitutionOrNil(
                                 static_cast<double>(*stored), placeholder)
                           : "";
    remainingSize_ = HumanReadable::humanReadableSizeNonPositiveValueSubstitutionOrNil(
        static_cast<double>(remainingSizeInBytes_), placeholder);
    const Color color = planSizeInBytes_ >= storedBytes ? kBlackColor : kRedColor;
    selectedSizeColor_ = color;
    remainingSizeColor_ = color;
    deviceLocalIdToTotalToBackupSizeMapping_ =
        info ? info->deviceLocalIdToTotalToBackupSizeMapping() : std::nullopt;
}

std::optional<int64_t> AccountInfoKeeper::totalToBackupSizeForDeviceWithID(
    const std::optional<std::string>& uid) const {
    if (!uid || !deviceLocalIdToTotalToBackupSizeMapping_) return std::nullopt;
    auto found = deviceLocalIdToTotalToBackupSizeMapping_->find(*uid);
    if (found == deviceLocalIdToTotalToBackupSizeMapping_->end()) return std::nullopt;
    return found->second;
}
