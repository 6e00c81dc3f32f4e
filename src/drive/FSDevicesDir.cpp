/*
 * Shows the account's devices as read-only folders. A refresh (updateCacheImpl) fetches the device
 * list and turns it into two maps under the node lock: display name to device id, and device id to
 * last backup time. Listing hands out the names of the first map; constructChild looks a name up
 * there and makes the folder node for its id, dated from the second. Calls that would change the
 * folder answer -EROFS.
 */
#include "drive/FSDevicesDir.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/STVLogger.h"
#include "drive/DriveLog.h"
#include "drive/FSReadOnlyDir.h"
#include "drive/FSRemoteDir.h"
#include "drive/RemoteCall.h"
#include "platform/XML.h"

FSDevicesDir::FSDevicesDir(std::string excludedDeviceId, std::int64_t mountTime)
    : FSDir("", VolumePath(), 0, 0),
      excludedDeviceId_(std::move(excludedDeviceId)),
      mountTime_(mountTime) {
    setLastModifyTime(now());
}

int FSDevicesDir::fuse_getattr(const char*, struct stat* stbuf) {
    if (!stbuf) return 0;
    fillFolderAttrs(stbuf, 0555, 0);
    return 0;
}

namespace {

// "N (counter)", N shortened by whole characters where the entry would not fit in a folder.
std::string numberedName(const std::string& name, unsigned counter) {
    std::string number = " (" + std::to_string(counter) + ")";
    // The limit counts bytes: for a 255-byte name and counter 1, " (1)" takes 4, so the cut starts
    // at 251. Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until
    // it splits none.
    size_t cut = std::min(name.size(), FSDir::kLongestName - number.size());
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + number;
}

}  // namespace

std::map<std::string, std::string> FSDevicesDir::displayNames(
    std::vector<std::pair<std::string, std::string>> devices) {
    // Sorting by name, then id, makes the result independent of the service's order and puts equal
    // pairs side by side for std::unique. ("Mac", b), ("Mac", a) and ("Mac (1)", c) become "Mac"
    // for a, "Mac (1)" for c and "Mac (2)" for b.
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    std::map<std::string, std::string> named;
    std::vector<std::pair<std::string, std::string>> duplicates;
    for (const auto& [name, id] : devices) {
        if (!isEntryName(name)) {
            driveLog(STVLogLevelWarn, "The device " + id + " has a name that cannot be shown: \"" +
                                          XML::printableText(name) + "\"");
            continue;
        }
        if (!named.emplace(name, id).second) duplicates.emplace_back(name, id);
    }
    // Every plain name is taken first, so a device really named "N (1)" keeps its name.
    for (const auto& [name, id] : duplicates) {
        for (unsigned counter = 1;; ++counter) {
            if (named.emplace(numberedName(name, counter), id).second) break;
        }
    }
    return named;
}

int FSDevicesDir::updateCacheImpl() {
    auto reply = nodeRequest<std::vector<STVDeviceInfo>>(
        [&](STVService& service, std::shared_ptr<STVClient> client, auto ok, auto fail) {
            return service.getDeviceListWithClient(client, ok, fail);
        });
    // Locked only once the reply is here, so that readers of the maps do not wait for the service.
    // A failure leaves devices_ alone: the last list known stays.
    std::lock_guard<std::mutex> guard(lock_);
    if (!reply.succeeded()) {
        int result = errorCodeFromError(reply.error);
        listingFailure_ = unanswered(result) ? result : 0;
        return result;
    }
    listingFailure_ = 0;
    std::vector<std::pair<std::string, std::string>> devices;
    lastBackups_.clear();
    for (const STVDeviceInfo& device : *reply.value) {
        std::string id = device.deviceId().value_or("");
        // The id is what a device's folder node is made from, so a device without one is skipped.
        if (id.empty() || id == excludedDeviceId_) continue;
        devices.emplace_back(device.deviceName().value_or(""), id);
        if (const auto& date = device.deviceLastUpdate())
            lastBackups_[id] =
                std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
    }
    devices_ = displayNames(std::move(devices));
    return 0;
}

int FSDevicesDir::listingFailure() const {
    std::lock_guard<std::mutex> guard(lock_);
    return listingFailure_;
}

int FSDevicesDir::fillDirEntries(const FillDir& fill) {
    return fillNamesOf(devices_, fill);
}

FSObject* FSDevicesDir::constructChild(const std::string&, const std::string& name) {
    // Comes before the guard, since updateCacheImpl takes the same lock.
    updateCache();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return nullptr;
    auto backup = lastBackups_.find(it->second);
    std::int64_t time =
        backup != lastBackups_.end() && backup->second > 0 ? backup->second : mountTime_;
    return new FSReadOnlyDir(it->second, VolumePath(), 0, time);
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
