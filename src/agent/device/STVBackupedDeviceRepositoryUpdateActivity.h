#pragma once

#include <memory>
#include <vector>

#include "agent/device/STVBackupedDeviceRepositoryActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryUpdateActivityDelegate.h"
#include "platform/Scheduler.h"

class STVDeviceInfo;

// Refreshes the account's device list: getDeviceList once the backup status report has
// completed a cycle, the service's network error while the report's first cycles failed, and
// a quiet end while the report has not got that far. The devices that only the report's
// metrics know are listed too, unless the metrics cannot be trusted yet.
class STVBackupedDeviceRepositoryUpdateActivity : public STVBackupedDeviceRepositoryActivity {
  public:
    STVBackupedDeviceRepositoryUpdateActivity(std::shared_ptr<STVClient> client,
                                              bool metricsCannotBeTrusted);
    ~STVBackupedDeviceRepositoryUpdateActivity() override;

    std::shared_ptr<STVBackupedDeviceRepositoryActivity> copy() const override;
    // The report's failure has been seen: its next cycles count again.
    void prepareActionIfRetry() override;
    void generateNetworkError();

    bool metricsCannotBeTrusted() const { return metricsCannotBeTrusted_; }
    STVBackupedDeviceRepositoryUpdateActivityDelegate* updateDelegate() const;

  protected:
    void activityMethod() override;
    void cancelMethod() override;

  private:
    void listReceived(const std::vector<STVDeviceInfo>& list);
    void later(void (STVBackupedDeviceRepositoryUpdateActivity::*step)());

    bool metricsCannotBeTrusted_;
    std::shared_ptr<platform::Scheduler::Task> delayedCall_;
};
