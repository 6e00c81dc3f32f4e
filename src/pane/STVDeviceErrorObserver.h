#pragma once

#include <deque>
#include <optional>

#include "connector/STVError.h"
#include "platform/NotificationCenter.h"

class IDeviceConnector;
class STVDeviceErrorObserver;

class STVDeviceErrorObserverDelegate {
  public:
    virtual ~STVDeviceErrorObserverDelegate() = default;
    // Shows one error; once the user has answered, the delegate calls
    // errorWasProcessedNeedToRetry() on the observer.
    virtual void nextError(const std::optional<STVError>& error, STVDeviceErrorObserver& observer,
                           bool retriable) = 0;
};

// Gathers the device errors the connector reports and the errors of activities that wait for
// the user (configuring bit 0x8), and hands them to its delegate one at a time while started:
// a waiting activity goes first, then the queued errors, oldest first. When the user has
// answered, it tells the agent to retry or to give up a waiting activity. The queue survives a
// stop. Main thread only.
class STVDeviceErrorObserver {
  public:
    // The observer starts stopped.
    explicit STVDeviceErrorObserver(IDeviceConnector* deviceConnector);
    ~STVDeviceErrorObserver();
    STVDeviceErrorObserver(const STVDeviceErrorObserver&) = delete;
    STVDeviceErrorObserver& operator=(const STVDeviceErrorObserver&) = delete;

    void start();
    // Stopping while a waiting activity's error is shown cancels that activity.
    void stop();
    bool started() const { return started_; }
    void errorWasProcessedNeedToRetry(bool retry);

    STVDeviceErrorObserverDelegate* delegate() const { return delegate_; }
    void setDelegate(STVDeviceErrorObserverDelegate* delegate) { delegate_ = delegate; }

  private:
    void deviceErrorNotificationReceived(const platform::Notification& notification);
    void processNextErrorIfPossible();
    bool activityWaitsForUser() const;

    std::optional<STVError> currentError_;
    std::deque<STVError> errorQueue_;
    bool started_ = false;
    bool processingOfConfigurinDeviceErrorInProgress_ = false;
    IDeviceConnector* deviceConnector_;
    STVDeviceErrorObserverDelegate* delegate_ = nullptr;
    platform::NotificationCenter::Observation observation_;
};
