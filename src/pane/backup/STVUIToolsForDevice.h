#pragma once

#include <optional>
#include <string>

class IDeviceWithBackupInfo;
class QImage;

// The large picture of a device in the device list and the volume settings, by the device's
// type: the online store behind the virtual drive, the start-up volume, any other volume.
class STVUIToolsForDevice {
  public:
    STVUIToolsForDevice() = delete;

    // The name of the picture among the settings program's images; nothing without a device.
    static std::optional<std::string> imageNameForDevice(const IDeviceWithBackupInfo* device);
    // The picture; a null image without a device or when the picture is missing.
    static QImage imageForDevice(const IDeviceWithBackupInfo* device);
    // One of the backup tab's pictures by its name ("BigIcon-sDrive"); a null image when there
    // is none of that name.
    static QImage imageNamed(const std::string& name);
};
