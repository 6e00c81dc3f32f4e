#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client/STVDeviceInfo.h"
#include "agent/device/STVBackupedDeviceRepositoryActivity.h"
#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivityDelegate.h"
#include "agent/device/STVBackupedDeviceRepositoryChangeRulesActivityDelegate.h"
#include "connector/STVDevice.h"
#include "connector/STVFolderTree.h"

class STVBackupedDeviceRepositoryChangeRulesActivity;

// Registers a volume with the service as "<name> on <COMPUTER NAME>" (setDevice), sends its
// folder rules when a tree is held, and creates the device's database with the service's id.
//
// The service hears of the volume only once its database could be made. A new volume's
// registration is recorded beside the database before it is sent (PendingRegistration), after a
// look at the account's devices; when a registration was interrupted before the database got
// its id, the next one adopts the device that it made instead of registering the volume again.
//
// What succeeded is kept for a retry: a copy of a registration that got its id from the
// service does not register the volume again, and one whose rules were stored does not send
// them again; it only redoes what failed.
class STVBackupedDeviceRepositoryAddDeviceActivity
    : public STVBackupedDeviceRepositoryActivity,
      public STVBackupedDeviceRepositoryChangeRulesActivityDelegate {
  public:
    explicit STVBackupedDeviceRepositoryAddDeviceActivity(
        std::shared_ptr<STVClient> client,
        std::shared_ptr<const STVDevice> deviceToStore = nullptr);
    ~STVBackupedDeviceRepositoryAddDeviceActivity() override;

    std::shared_ptr<STVBackupedDeviceRepositoryActivity> copy() const override;
    std::optional<std::string> deviceNameOfActivity() const override;
    std::vector<std::string> devicesIDsOfActivity() const override;

    const std::shared_ptr<const STVDevice>& deviceToStore() const { return deviceToStore_; }
    STVFolderTree::Node folderTreeToStore() const { return folderTreeToStore_; }
    // A registration still waiting for setDevice sends the new tree after it; one whose
    // rules are being sent withdraws them and sends the new tree (even none) at once.
    void setFolderTreeToStore(const STVFolderTree::Node& tree);
    // The device as the service registered it, once setDevice succeeded.
    const std::shared_ptr<const STVDevice>& registeredDevice() const { return registeredDevice_; }

    bool createAndStartSubactionForDevice(const std::shared_ptr<const STVDevice>& device,
                                          bool evenIfNoFoldersToStore);
    void finishedWithDevice(const std::shared_ptr<const STVDevice>& device);
    void finishedWithError(const std::optional<STVError>& error);

    void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity) override;
    void backupedDeviceRepositoryChangeRulesActivityDidFinished(
        STVBackupedDeviceRepositoryChangeRulesActivity* activity, const STVError& error) override;
    void backupedDeviceRepositoryActivityDidFinished(
        STVBackupedDeviceRepositoryActivity* activity) override;

    // The name under which a volume is registered.
    static std::string registrationName(const std::optional<std::string>& volumeName);

  protected:
    void activityMethod() override;
    void cancelMethod() override;

  private:
    STVBackupedDeviceRepositoryAddDeviceActivityDelegate* addDelegate() const;
    std::optional<std::string> databasePath() const;
    void listDevicesBeforeRegistering();
    void registerOrAdopt(const std::vector<STVDeviceInfo>& devices);
    void sendSetDevice();
    void registeredAs(const std::string& deviceId);
    void registered(const std::shared_ptr<const STVDevice>& device);
    void releaseSubaction();

    std::shared_ptr<const STVDevice> deviceToStore_;
    STVFolderTree::Node folderTreeToStore_;
    std::shared_ptr<STVBackupedDeviceRepositoryChangeRulesActivity> changeRulesSubaction_;
    std::shared_ptr<const STVDevice> registeredDevice_;
    bool rulesStored_ = false;
};
