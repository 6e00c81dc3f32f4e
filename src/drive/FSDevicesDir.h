#pragma once

#include <map>

#include "drive/FSDir.h"

// The virtual "Devices" folder: one read-only folder per device of the account except the
// drive's own, under a name unique in the folder. Devices of one name are told apart by
// " (N)", the plain name going to the device whose identifier sorts first and the others
// taking the next number that no device uses; a name too long for the number is shortened by
// whole characters, so that every entry fits in a folder. A device's folder is dated by the
// device's last backup, or by the mount when the service gives none.
class FSDevicesDir : public FSDir {
  public:
    // `mountTime`: when the drive was mounted, whole seconds.
    FSDevicesDir(std::string excludedDeviceId, std::int64_t mountTime);

    int fuse_getattr(const char* path, struct stat* stbuf) override;
    int fillDirEntries(const FillDir& fill) override;
    FSObject* constructChild(const std::string& parentPath, const std::string& name) override;
    int fuse_mknod(const std::string&, mode_t, dev_t) override;
    int fuse_mkdir(const std::string&, mode_t) override;
    int fuse_unlink(const std::string&) override;
    int fuse_rmdir(const std::string&) override;
    int fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) override;
    int fuse_utimens(const char*, const struct timespec[2]) override;
    int updateCacheImpl() override;
    int listingFailure() const override;

    // Display name -> device id for (name, id) pairs; names that cannot stand in a folder are
    // left out.
    static std::map<std::string, std::string> displayNames(
        std::vector<std::pair<std::string, std::string>> devices);

  private:
    const std::string excludedDeviceId_;
    const std::int64_t mountTime_;
    // Under the node lock:
    std::map<std::string, std::string> devices_;
    std::map<std::string, std::int64_t> lastBackups_;  // device id -> whole seconds
    int listingFailure_ = 0;
};
