#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/device/STVMountedDeviceSourceDelegate.h"
#include "connector/STVDevice.h"
#include "platform/Volume.h"
#include "platform/VolumeWatcher.h"

class STVClient;

// The volumes mounted now as device records, each under a local UID: the device id in the
// current account's database on the volume, else a fresh UUID at each appearance. Disk
// images, optical media, the virtual drive's own mount and volumes a person does not browse
// (system folders, hidden folders) are no devices. Two mounted volumes never share a UID: a
// volume whose database's id another mount holds (a copy of it) gets a fresh one. Lives on
// the main thread; the volumes mounted when it is made arrive as appearing once the main loop
// runs.
class STVMountedDeviceSource : public platform::VolumeWatcher::Delegate {
  public:
    using Devices = std::vector<std::shared_ptr<const STVDevice>>;

    // Without a client every volume gets a fresh UUID.
    explicit STVMountedDeviceSource(std::shared_ptr<STVClient> client = nullptr);
    ~STVMountedDeviceSource() override;
    STVMountedDeviceSource(const STVMountedDeviceSource&) = delete;
    STVMountedDeviceSource& operator=(const STVMountedDeviceSource&) = delete;

    std::vector<std::string> mountedDeviceUIDs() const;
    std::shared_ptr<const STVDevice> mountedDeviceWithUID(
        const std::optional<std::string>& uid) const;
    // Follows a volume whose database now carries another device id (after registration):
    // answers the new UID, or nothing when it did not change. The delegate is not told.
    std::optional<std::string> refreshDeviceWithUID(const std::optional<std::string>& uid,
                                                    const Devices& runnigDevices);
    void refreshWithRunningDevices(const Devices& runningDevices);

    // Not owned; the owner clears it before it lets the source go.
    void setDelegate(STVMountedDeviceSourceDelegate* delegate) { delegate_ = delegate; }
    STVMountedDeviceSourceDelegate* delegate() const { return delegate_; }
    const std::shared_ptr<STVClient>& client() const { return client_; }

    void deviceDidAppear(const platform::Volume& disk);
    void deviceDidDisappear(const platform::Volume& disk);
    void deviceMountPointDidChanged(const platform::Volume& disk);

    // The record of a volume, or nothing when it is no device.
    std::shared_ptr<const STVDevice> deviceForDisk(const platform::Volume* disk);
    static bool daDiskIsDiskImage(const platform::Volume& disk);
    static bool deviceCDFileSystem(const platform::Volume& disk);
    // A file system that keeps owner-only permissions and hides dot-folders; also true for no
    // disk.
    static bool deviceSpecificMacFilesSystem(const platform::Volume* disk);
    static uint64_t deviceTypeForDisk(const platform::Volume& disk);
    static bool deviceReadOnly(const platform::Volume& disk);
    static bool isBrowsable(const platform::Volume& disk);

    void volumeAppeared(const platform::Volume& volume) override { deviceDidAppear(volume); }
    void volumeDisappeared(const platform::Volume& volume) override { deviceDidDisappear(volume); }
    void volumePathChanged(const platform::Volume& volume) override {
        deviceMountPointDidChanged(volume);
    }

  private:
    // The volume that holds the UID at another mount, or nothing.
    const platform::Volume* otherMountOf(const std::string& uid,
                                         const platform::Volume& disk) const;

    STVMountedDeviceSourceDelegate* delegate_ = nullptr;
    std::shared_ptr<STVClient> client_;
    std::map<std::string, std::shared_ptr<const STVDevice>> uidToDeviceMapping_;
    std::map<std::string, platform::Volume> uidToDiskMapping_;
    // A volume that appeared while its database's id was held by another mount (a copy of that
    // volume): its own UID, and the id it is kept apart from while it stays mounted.
    std::map<std::string, std::string> keptApartFrom_;
    std::unique_ptr<platform::VolumeWatcher> session_;
};
