#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/device/STVBackupedDeviceRepositoryActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate.h"
#include "connector/STVDevice.h"

// Removes a registered device from the account (removeDevice) and, once the service has
// confirmed it, the device's database on its volume. A device without a server id ends at
// once: nothing is sent, deleted or reported.
class STVBackupedDeviceRepositoryRemoveDeviceActivity : public STVBackupedDeviceRepositoryActivity {
  public:
    explicit STVBackupedDeviceRepositoryRemoveDeviceActivity(
        std::shared_ptr<STVClient> client, std::shared_ptr<const STVDevice> device = nullptr);
    ~STVBackupedDeviceRepositoryRemoveDeviceActivity() override;

    std::shared_ptr<STVBackupedDeviceRepositoryActivity> copy() const override;
    std::optional<std::string> deviceNameOfActivity() const override;
    std::vector<std::string> devicesIDsOfActivity() const override;

    const std::shared_ptr<const STVDevice>& device() const { return device_; }

  protected:
    void activityMethod() override;

  private:
    STVBackupedDeviceRepositoryRemoveDeviceActivityDelegate* removeDelegate() const;

    std::shared_ptr<const STVDevice> device_;
};
