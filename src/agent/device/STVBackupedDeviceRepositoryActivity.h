#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/device/STVBackupedDeviceRepositoryActivityDelegate.h"
#include "connector/STVDevice.h"

class STVClient;

// One piece of work of the device registry against the account service: executed once,
// cancelled at most once, reported to its delegate (its result first, then its end), and
// copied for a retry. Used on the main thread only.
class STVBackupedDeviceRepositoryActivity
    : public std::enable_shared_from_this<STVBackupedDeviceRepositoryActivity> {
  public:
    explicit STVBackupedDeviceRepositoryActivity(std::shared_ptr<STVClient> client = nullptr);
    virtual ~STVBackupedDeviceRepositoryActivity();
    STVBackupedDeviceRepositoryActivity(const STVBackupedDeviceRepositoryActivity&) = delete;
    STVBackupedDeviceRepositoryActivity& operator=(const STVBackupedDeviceRepositoryActivity&) =
        delete;

    // A fresh activity with the same client, delegate and inputs, not executed.
    virtual std::shared_ptr<STVBackupedDeviceRepositoryActivity> copy() const;

    bool isExecuted() const { return executed_; }
    bool isFinished() const { return finished_; }
    bool isCanceled() const { return canceled_; }
    void execute();
    void cancel();

    virtual std::optional<std::string> deviceNameOfActivity() const { return std::nullopt; }
    virtual std::vector<std::string> devicesIDsOfActivity() const { return {}; }

    virtual void prepareActionIfRetry() {}
    virtual void prepareActionIfCancel() {}

    const std::shared_ptr<STVClient>& client() const { return client_; }
    STVBackupedDeviceRepositoryActivityDelegate* activityDelegate() const {
        return activityDelegate_;
    }
    // Not owned: the owner clears it before it lets the activity go.
    void setActivityDelegate(STVBackupedDeviceRepositoryActivityDelegate* delegate) {
        activityDelegate_ = delegate;
    }

  protected:
    void didFinished();
    void didCanceled();
    virtual void activityMethod();
    // Withdraws the pending request (neither of its call-backs runs), then didCanceled().
    virtual void cancelMethod();

    // The id the request service gave the pending request.
    std::optional<std::string> requestId_;

    // For call-backs that may come after the activity is gone: the activity while it exists.
    template <typename Activity>
    std::function<std::shared_ptr<Activity>()> weakSelf() {
        std::weak_ptr<STVBackupedDeviceRepositoryActivity> weak = weak_from_this();
        return [weak] { return std::static_pointer_cast<Activity>(weak.lock()); };
    }
    // The name and the id of the one device an activity is about.
    static std::optional<std::string> deviceNameOf(const std::shared_ptr<const STVDevice>& device);
    static std::vector<std::string> idsOf(const std::shared_ptr<const STVDevice>& device);

  private:
    std::shared_ptr<STVClient> client_;
    bool executed_ = false;
    bool finished_ = false;
    bool canceled_ = false;
    STVBackupedDeviceRepositoryActivityDelegate* activityDelegate_ = nullptr;
};
