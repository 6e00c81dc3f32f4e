#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivityDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivityDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryUpdateActivityDelegate.h"
#include "platform/Scheduler.h"

class STVBackupedDeviceRepositoryActivity;
class STVClient;
// The agent's view of the account's registered devices and the one place through which the
// agent changes them: it refreshes the list, registers devices, stores their folder rules and
// removes them, one activity at a time in the order asked for. A failed activity stays
// current and holds the queue until the user retries or cancels; a failed first list refresh
// is also retried by itself every 20 s until the user has been told. Used on the main thread
// only.
class STVBackupedDeviceRepository : public STVBackupedDeviceRepositoryUpdateActivityDelegate,
                                    public STVBackupedDeviceRepositoryAddDeviceActivityDelegate,
                                    public STVBackupedDeviceRepositoryChangeRulesActivityDelegate,
                                    public STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate {
  public:
    static constexpr std::chrono::milliseconds kAutoretryInterval{20000};

    // Without a client the registry answers empty and queues nothing.
    explicit STVBackupedDeviceRepository(std::shared_ptr<STVClient> client = nullptr);
    ~STVBackupedDeviceRepository() override;
    STVBackupedDeviceRepository(const STVBackupedDeviceRepository&) = delete;
    STVBackupedDeviceRepository& operator=(const STVBackupedDeviceRepository&) = delete;

    // Not owned; the owner clears it before it lets the registry go.
    void setDelegate(STVBackupedDeviceRepositoryDelegate* delegate) { delegate_ = delegate; }
    STVBackupedDeviceRepositoryDelegate* delegate() const { return delegate_; }
    const std::shared_ptr<STVClient>& client() const { return client_; }

    bool initialized() const { return initialized_; }
    bool initializationErrorProcessed() const { return initializationErrorProcessed_; }
    bool busy() const { return currentActivity_ != nullptr; }
    // How many coming list refreshes must not trust the status report's device metrics.
    void setSuspicionRate(int32_t rate) { suspicionRate_ = rate; }
    int32_t suspicionRate() const { return suspicionRate_; }
    // Where the automatic retry of a failed first refresh waits its 20 s: the main loop's
    // scheduler unless set. Set before the first refresh.
    void setScheduler(std::shared_ptr<platform::Scheduler> scheduler) {
        scheduler_ = std::move(scheduler);
    }

    void updateList();
    // Deletes the device's old database of this account first.
    void storeDevice(const std::shared_ptr<const STVDevice>& device);
    void forgetDevice(const std::shared_ptr<const STVDevice>& device);
    void changeFolders(const STVFolderTree::Node& tree, const std::optional<std::string>& uid);

    std::vector<std::string> UIDsOfAllBackupedDevices() const;
    std::shared_ptr<const STVDevice> restoreDeviceForUID(
        const std::optional<std::string>& uid) const;
    std::shared_ptr<const IDeviceBackupInfo> backupInfoForDeviceWithUID(
        const std::optional<std::string>& uid) const;
    void saveDeviceBackupInfo(const std::shared_ptr<const IDeviceBackupInfo>& info,
                              const std::string& uid);
    const CacheMap& cachedDeviceBackupInfoToUIDMapping() const override {
        return cachedDeviceBackupInfoToUIDMapping_;
    }

    // While waiting with an error, `error` (when given) receives a copy of it.
    bool isWaitedForUserAction(std::optional<STVError>* error = nullptr) const;
    std::optional<std::string> deviceIDWhichIsConfiguringNow() const;
    std::optional<std::vector<std::string>> deviceIDsWhichWillBeConfigured() const;

    void userNotifiedAboutWaitingOfAction();
    void retryCurrentActivity();
    void cancelCurrentActivity();
    void cancelAll();

    // The device error of `code`, with the network property when the cause was the service's
    // network failure.
    static STVError deviceErrorWithCodeAndDeviceNameAndError(int64_t code,
                                                             const std::optional<std::string>& name,
                                                             const std::optional<STVError>& cause);

    // Results of the activities.
    void backupedDeviceRepositoryActivityDidFinished(
        STVBackupedDeviceRepositoryActivity* activity) override;
    void backupedDeviceRepositoryUpdateActivityDidFinished(
        STVBackupedDeviceRepositoryUpdateActivity* activity, const DeviceMap& newDevices,
        const BackupInfoMap& newBackupInfos) override;
    void backupedDeviceRepositoryUpdateActivityDidFinished(
        STVBackupedDeviceRepositoryUpdateActivity* activity, const STVError& error) override;
    void backupedDeviceRepositoryAddDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryAddDeviceActivity* activity,
        const std::shared_ptr<const STVDevice>& newDevice) override;
    void backupedDeviceRepositoryAddDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryAddDeviceActivity* activity,
        const std::optional<STVError>& error) override;
    void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity) override;
    void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity, const STVError& error) override;
    void backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryRemoveDeviceActivity* activity) override;
    void backupedDeviceRepositoryRemoveDeviceActivityDidFinished(
        STVBackupedDeviceRepositoryRemoveDeviceActivity* activity, const STVError& error) override;

  private:
    void queue(std::shared_ptr<STVBackupedDeviceRepositoryActivity> activity);
    void startNextActivityIfPossible();
    void performNextActivity();
    bool isCurrent(const STVBackupedDeviceRepositoryActivity* activity) const;
    void waitForUser(STVError error);
    void startAutoretryTimer();
    void stopAutoretryTimer();
    static void releaseActivity(
        const std::shared_ptr<STVBackupedDeviceRepositoryActivity>& activity);

    STVBackupedDeviceRepositoryDelegate* delegate_ = nullptr;
    std::shared_ptr<STVClient> client_;
    DeviceMap UIDToBackupedDeviceMapping_;
    BackupInfoMap UIDToDeviceBackupInfoMapping_;
    CacheMap cachedDeviceBackupInfoToUIDMapping_;
    std::shared_ptr<STVBackupedDeviceRepositoryActivity> currentActivity_;
    std::deque<std::shared_ptr<STVBackupedDeviceRepositoryActivity>> activities_;
    bool initialized_ = false;
    bool initializationErrorProcessed_ = false;
    bool isWaitForUserAction_ = false;
    std::optional<STVError> currentError_;
    std::shared_ptr<platform::Scheduler> scheduler_ = platform::Scheduler::main();
    std::shared_ptr<platform::Scheduler::Task> autoretryActivityTimer_;
    int32_t suspicionRate_ = 0;
};
