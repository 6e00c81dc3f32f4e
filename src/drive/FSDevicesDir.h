#pragma once

#include <map>

#include "drive/FSDir.h"

// The virtual "Devices" folder: one read-only folder per device of the account except the
// drive's own, under a name unique in the folder. Devices of one name are told apart by
// " (N)", the plain name going to the device whose identifier sorts first and the others
// taking the next number that no device uses.
class FSDevicesDir : public FSDir {
  public:
    explicit FSDevicesDir(std::string excludedDeviceId);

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
    bool listingUnknown() const override;

    // Display name -> device id for (name, id) pairs; names that cannot stand in a folder are
    // left out.
    static std::map<std::string, std::string> displayNames(
        std::vector<std::pair<std::string, std::string>> devices);

  private:
    const std::string excludedDeviceId_;
    std::map<std::string, std::string> devices_;  // under the node lock
    bool listingFailed_ = false;
};
