#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "pane/MainQueue.h"

// The one-line status of the window's tabs: "Status: " and one of six texts. "Ready" hides
// itself 2 s after it is shown, unless another status comes first. A text wider than the line
// ends with an ellipsis. Main thread only.
class STVStatusField : public QWidget {
  public:
    enum : int32_t {
        kReady = 0,
        kCalculatingStorage = 1,
        kLoadingData = 2,
        kCommunicating = 3,
        kConfiguringBackup = 4,
        kOffline = 5,
    };
    static constexpr MainQueue::Clock::duration kReadyShownFor = std::chrono::seconds(2);

    STVStatusField(MainQueue& mainQueue, QWidget* parent = nullptr);
    ~STVStatusField() override;

    int32_t currentStatus() const { return currentStatus_; }
    // Setting the status it has does nothing.
    void setCurrentStatus(int32_t status);
    bool isNeedToShowStatus() const { return isNeedToShowStatus_; }
    // "Status: " and the text, or "" while nothing is shown.
    std::string shownText() const;
    static std::string statusStringForStatus(int32_t status);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void startTimerForHidingLabelIfNeeded();

    MainQueue& mainQueue_;
    int32_t currentStatus_ = kReady;
    bool isNeedToShowStatus_ = false;
    std::unique_ptr<MainQueue::Timer> currentTimer_;
};
