#include "drive/FSDevicesDir.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/STVLogger.h"
#include "drive/DriveLog.h"
#include "drive/FSReadOnlyDir.h"
#include "drive/FSRemoteDir.h"
#include "drive/RemoteCall.h"

FSDevicesDir::FSDevicesDir(std::string excludedDeviceId)
    : FSDir("", "", 0, 0), excludedDeviceId_(std::move(excludedDeviceId)) {
    setLastModifyTime(now());
}

int FSDevicesDir::fuse_getattr(const char*, struct stat* stbuf) {
    if (!stbuf) return 0;
    fillFolderAttrs(stbuf, 0555, 0);
    return 0;
}

std::map<std::string, std::string> FSDevicesDir::displayNames(
    std::vector<std::pair<std::string, std::string>> devices) {
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    std::map<std::string, std::string> named;
    std::vector<std::pair<std::string, std::string>> duplicates;
    for (const auto& [name, id] : devices) {
        if (!FSRemoteDir::isUsableName(name)) {
            driveLog(STVLogLevelWarn,
                     "The device " + id + " has a name that cannot be shown: \"" + name + "\"");
            continue;
        }
        if (!named.emplace(name, id).second) duplicates.emplace_back(name, id);
    }
    // Every plain name is taken first, so a device really named "N (1)" keeps its name.
    for (const auto& [name, id] : duplicates) {
        for (unsigned counter = 1;; ++counter) {
            if (named.emplace(name + " (" + std::to_string(counter) + ")", id).second) break;
        }
    }
    return named;
}

int FSDevicesDir::updateCacheImpl() {
    auto reply = nodeRequest<std::vector<STVDeviceInfo>>(
        [&](STVService& service, std::shared_ptr<STVClient> client, auto ok, auto fail) {
            return service.getDeviceListWithClient(client, ok, fail);
        });
    std::lock_guard<std::mutex> guard(lock_);
    if (!reply.succeeded()) {
        int result = errorCodeFromError(reply.error);
        listingFailed_ = result == -ENOTCONN;
        return result;
    }
    listingFailed_ = false;
    std::vector<std::pair<std::string, std::string>> devices;
    for (const STVDeviceInfo& device : *reply.value) {
        std::string id = device.deviceId().value_or("");
        if (id.empty() || id == excludedDeviceId_) continue;
        devices.emplace_back(device.deviceName().value_or(""), id);
    }
    devices_ = displayNames(std::move(devices));
    return 0;
}

bool FSDevicesDir::listingUnknown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return listingFailed_;
}

int FSDevicesDir::fillDirEntries(const FillDir& fill) {
    return fillNamesOf(devices_, fill);
}

FSObject* FSDevicesDir::constructChild(const std::string&, const std::string& name) {
    updateCache();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return nullptr;
    return new FSReadOnlyDir(it->second, "/", 0, 0);
}

int FSDevicesDir::fuse_mknod(const std::string&, mode_t, dev_t) {
    return -EROFS;
}
int FSDevicesDir::fuse_mkdir(const std::string&, mode_t) {
    return -EROFS;
}
int FSDevicesDir::fuse_unlink(const std::string&) {
    return -EROFS;
}
int FSDevicesDir::fuse_rmdir(const std::string&) {
    return -EROFS;
}
int FSDevicesDir::fuse_utimens(const char*, const struct timespec[2]) {
    return -EROFS;
}
int FSDevicesDir::fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) {
    return -EROFS;
}
