#include "pane/backup/STVUIToolsForDevice.h"

#include <QImage>
#include <QString>

#include "connector/IDeviceWithBackupInfo.h"

// Registers the pictures of the library once; declared in the global namespace, as the resource
// compiler names it.
static void registerImages() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(backup_images);
        return true;
    }();
    (void)registered;
}

namespace {

// The device types of the online store and of the start-up volume.
constexpr uint64_t kOnlineStoreDeviceType = 1;
constexpr uint64_t kStartUpVolumeDeviceType = 2;

}  // namespace

std::optional<std::string> STVUIToolsForDevice::imageNameForDevice(
    const IDeviceWithBackupInfo* device) {
    if (device == nullptr) return std::nullopt;
    const auto record = device->device();
    const uint64_t type = record ? record->deviceType() : 0;
    if (type == kOnlineStoreDeviceType) return "BigIcon-sDrive";
    if (type == kStartUpVolumeDeviceType) return "BigIcon-Computer";
    return "BigIcon-ExternalDrive";
}

QImage STVUIToolsForDevice::imageForDevice(const IDeviceWithBackupInfo* device) {
    const auto name = imageNameForDevice(device);
    return name ? imageNamed(*name) : QImage();
}

QImage STVUIToolsForDevice::imageNamed(const std::string& name) {
    registerImages();
    return QImage(QString(":/backup/images/%1.png").arg(QString::fromStdString(name)));
}
