#pragma once

#include <array>
#include <optional>
#include <string>

#include "pane/STVAutoLogin.h"
#include "pane/ViewControllerWithStatus.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The status tab: the account's backup counters (files and sizes to back up, completed,
// remaining, deleted, on courier drives, on the virtual drive, stored in total), the progress
// with a sentence, a configuring notice, a warning when the plan runs short, and buttons that
// open the plan upgrade and the web portal already logged in. While active it reads the agent's
// totals every 3 s, and at once on the first device-list change after each activation.
class DataStatusViewController : public ViewControllerWithStatus, public STVAutoLoginDelegate {
  public:
    enum Row { kToBackUp, kCompleted, kRemaining, kDeleted, kCourierDrive, kSDrive, kTotalStorage };
    static constexpr int kRowCount = 7;
    static constexpr MainQueue::Clock::duration kRefreshInterval = std::chrono::seconds(3);

    ~DataStatusViewController() override;

    void becomeActive() override;
    void becomeNotActive() override;
    double preferedHeight() const override { return 327; }

    void acquireInfo();
    void forceUpdate();
    void upgradeButtonPressed();
    void stovariOnlineButtonPressed();
    void autoLoginDidFinish(STVAutoLogin& autoLogin) override;

    // "-" for none, 0 or less; else the count with the locale's grouping.
    static std::string checkNullFiles(std::optional<int64_t> count);
    // "-" for none, 0 or less; else humanReadableSize().
    static std::string checkNullSize(std::optional<int64_t> bytes);
    // Terabytes stepped down by 1024 while below 1, to KB at most: "1.50 GB", "0.50 KB".
    static std::string humanReadableSize(int64_t bytes);
    // "Backup 42% complete, 1,024 files left".
    static std::string progressSentence(double progress, std::optional<int64_t> remaining);
    void checkRemainingSize(std::optional<int64_t> remaining);

    QLabel* countField(Row row) const { return countFields_[row]; }
    QLabel* sizeField(Row row) const { return sizeFields_[row]; }
    QProgressBar* progress() const { return progress_; }
    QLabel* backupPercentageText() const { return backupPercentageText_; }
    QLabel* isConfiguringLabel() const { return isConfiguringLabel_; }
    QLabel* notEnoughSpaceLabel() const { return notEnoughSpaceLabel_; }
    QLabel* selectedLabel() const { return selectedLabel_; }
    QLabel* remainingLabel() const { return remainingLabel_; }
    bool isRefreshing() const { return timer_ != nullptr; }

  protected:
    std::unique_ptr<QWidget> loadView() override;
    void awakeFromNib() override;

  private:
    void startAutoLogin(const char* location, std::unique_ptr<STVAutoLogin>& processor);

    std::array<QLabel*, kRowCount> countFields_{};
    std::array<QLabel*, kRowCount> sizeFields_{};
    QProgressBar* progress_ = nullptr;
    QLabel* backupPercentageText_ = nullptr;
    QLabel* selectedLabel_ = nullptr;
    QLabel* remainingLabel_ = nullptr;
    QLabel* isConfiguringLabel_ = nullptr;
    QLabel* notEnoughSpaceLabel_ = nullptr;
    std::unique_ptr<MainQueue::Timer> timer_;
    platform::NotificationCenter::Observation deviceListObservation_;
    std::unique_ptr<STVAutoLogin> stovariOnlineProcessor_;
    std::unique_ptr<STVAutoLogin> upgradePlanProcessor_;
};
