/*
 * Makes the folder of one device into the top of the drive: the device is resolved late, and one
 * virtual name is mixed in with the names the service lists. The deviceForRequests override
 * answers from the stored identifier or, at limited intervals, asks the service through
 * rootDeviceId. Listing and building children go through it first, so without a device neither
 * yields even the virtual folder. Creating, deleting and renaming refuse the reserved name before
 * handing over to the base class.
 */
#include "drive/FSRootDir.h"

#include <strings.h>
#include <cerrno>

#include "drive/FSDevicesDir.h"
#include "drive/RemoteCall.h"

// The result is dropped on purpose of order: a failed first lookup leaves the identifier empty,
// and a later call repeats it.
FSRootDir::FSRootDir() : FSRemoteDir("", VolumePath(), 0, 0), mountTime_(now()) {
    std::string device;
    deviceForRequests(device);
}

std::string FSRootDir::rootDeviceId(int* failure) {
    auto reply = nodeRequest<std::vector<STVDeviceInfo>>(
        [&](STVService& service, std::shared_ptr<STVClient> client, auto ok, auto fail) {
            return service.getDeviceListWithClient(client, ok, fail);
        });
    std::string id;
    // A later match replaces an earlier one, even with empty text when it carries no identifier.
    if (reply.succeeded())
        for (const STVDeviceInfo& device : *reply.value)
            if (device.deviceName() == kDriveDeviceName) id = device.deviceId().value_or("");
    // Set after a successful lookup too, so it means something only when the returned text is
    // empty.
    if (failure) *failure = isTimeout(reply.error) ? -ETIMEDOUT : -ENOTCONN;
    return id;
}

int FSRootDir::deviceForRequests(std::string& device) {
    device = deviceId();
    if (!device.empty()) return 0;
    std::int64_t time = now();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // After a lookup at 100, a call at 110 still gets -ENOTCONN and one at 111 asks again. The
        // time is stored before the request goes out, so calls arriving meanwhile do not start a
        // second one, and the lock is not held during the request.
        if (lastLookup_ != 0 && time - lastLookup_ <= 10) return -ENOTCONN;
        lastLookup_ = time;
    }
    int failure = -ENOTCONN;
    device = rootDeviceId(&failure);
    if (device.empty()) return failure;
    setDeviceId(device);
    return 0;
}

int FSRootDir::updateMetadata() {
    int result = FSRemoteDir::updateMetadata();
    if (knownModifyTime() == 0) setLastModifyTime(now());
    return result;
}

int FSRootDir::listingFailure() const {
    return deviceId().empty() ? -ENOTCONN : FSRemoteDir::listingFailure();
}

int FSRootDir::fillDirEntries(const FillDir& fill) {
    std::string device;
    if (int result = deviceForRequests(device)) return result;
    std::vector<std::string> names;
    // Names are collected first, so that a real entry spelled like the virtual folder, in whatever
    // letter case, can be left out.
    int result = FSRemoteDir::fillDirEntries([&](const std::string& name) {
        if (strcasecmp(name.c_str(), kDevicesName) != 0) names.push_back(name);
        return 0;
    });
    // A non-zero answer from fill ends the listing early. A failed base listing still hands out
    // what it gathered, and its error is returned.
    for (const std::string& name : names)
        if (fill(name) != 0) return result;
    fill(kDevicesName);
    return result;
}

FSObject* FSRootDir::constructChild(const std::string& parentPath, const std::string& name) {
    std::string device;
    if (deviceForRequests(device) != 0) return nullptr;
    if (name == kDevicesName) return new FSDevicesDir(device, mountTime_);
    return FSRemoteDir::constructChild(parentPath, name);
}

int FSRootDir::fuse_mknod(const std::string& name, mode_t mode, dev_t device) {
    if (name == kDevicesName) return -EEXIST;
    return FSRemoteDir::fuse_mknod(name, mode, device);
}

int FSRootDir::fuse_mkdir(const std::string& name, mode_t mode) {
    if (name == kDevicesName) return -EEXIST;
    return FSRemoteDir::fuse_mkdir(name, mode);
}

int FSRootDir::fuse_unlink(const std::string& name) {
    if (name == kDevicesName) return -EPERM;
    return FSRemoteDir::fuse_unlink(name);
}

int FSRootDir::fuse_rmdir(const std::string& name) {
    if (name == kDevicesName) return -EPERM;
    return FSRemoteDir::fuse_rmdir(name);
}

int FSRootDir::fuse_rename(const std::string& name, FSObject* destinationParent,
                           const std::string& destinationName, unsigned flags) {
    if (name == kDevicesName) return -EPERM;
    // Nothing may take the place of "Devices" either.
    if (destinationParent == this && destinationName == kDevicesName) return -EPERM;
    return FSRemoteDir::fuse_rename(name, destinationParent, destinationName, flags);
}
