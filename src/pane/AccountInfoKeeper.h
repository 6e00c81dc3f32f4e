#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connector/STVAccountInfo.h"
#include "pane/Color.h"
#include "pane/MainQueue.h"
#include "platform/NotificationCenter.h"

class IDeviceConnector;
class IUserConnector;

// Posted (object: the keeper) whenever configuringInProgress() changes.
inline constexpr const char* kAccountInfoKeeperConfiguringInProgressKey = "configuringInProgress";

// The account's figures as the settings windows show them: e-mail, account id, sign-up date,
// plan size, the size stored and the room left with their colours, whether a device is being
// configured, and the size to back up per device. The account info is read again when the
// agent announces a change; the sizes are recalculated from the agent's totals every 2 s while
// started (first 4 s after the start, "Loading" until then). Main thread only.
class AccountInfoKeeper {
  public:
    using DateText = std::function<std::string(STVAccountInfo::Date)>;

    static constexpr const char* kLoadingText = "Loading";
    static constexpr MainQueue::Clock::duration kFirstRecalculation = std::chrono::seconds(4);
    static constexpr MainQueue::Clock::duration kRecalculationInterval = std::chrono::seconds(2);

    // `dateText` writes the sign-up date as the desktop's short date. Observes the changes of
    // the desktop's settings (kUserDefaultsDidChangeNotification) from the start.
    AccountInfoKeeper(IUserConnector* userConnector, IDeviceConnector* deviceConnector,
                      MainQueue& mainQueue, DateText dateText);
    ~AccountInfoKeeper();
    AccountInfoKeeper(const AccountInfoKeeper&) = delete;
    AccountInfoKeeper& operator=(const AccountInfoKeeper&) = delete;

    // Not counted: one stop() ends the recalculation for every user of the keeper.
    void start();
    void stop();

    void updateInfo();
    void updateFormattedDate();
    void recalculate();

    // None for a missing id, before the first recalculation, or for an id the agent's totals
    // do not list.
    std::optional<int64_t> totalToBackupSizeForDeviceWithID(
        const std::optional<std::string>& uid) const;

    const std::optional<STVAccountInfo>& accountInfo() const { return accountInfo_; }
    const std::string& formatedDate() const { return formatedDate_; }
    const std::string& accountId() const { return accountId_; }
    const std::string& email() const { return email_; }
    const std::string& planSize() const { return planSize_; }
    const std::string& selectedSize() const { return selectedSize_; }
    const Color& selectedSizeColor() const { return selectedSizeColor_; }
    const std::string& remainingSize() const { return remainingSize_; }
    const Color& remainingSizeColor() const { return remainingSizeColor_; }
    int64_t planSizeInBytes() const { return planSizeInBytes_; }
    int64_t remainingSizeInBytes() const { return remainingSizeInBytes_; }
    bool configuringInProgress() const { return configuringInProgress_; }
    bool isStarted() const { return timer_ != nullptr; }

  private:
    IUserConnector* userConnector_;
    IDeviceConnector* deviceConnector_;
    MainQueue& mainQueue_;
    DateText dateText_;

    std::optional<STVAccountInfo> accountInfo_;
    std::string formatedDate_;
    std::string accountId_;
    std::string email_;
    std::string planSize_;
    std::string selectedSize_;
    Color selectedSizeColor_ = kBlackColor;
    std::string remainingSize_;
    Color remainingSizeColor_ = kBlackColor;
    int64_t planSizeInBytes_ = 0;
    int64_t remainingSizeInBytes_ = 0;
    bool configuringInProgress_ = false;
    std::optional<std::map<std::string, int64_t>> deviceLocalIdToTotalToBackupSizeMapping_;

    std::unique_ptr<MainQueue::Timer> timer_;
    platform::NotificationCenter::Observation accountInfoChanged_;
    platform::NotificationCenter::Observation userDefaultsChanged_;
};
