#pragma once

#include "drive/FSRemoteDir.h"

// The root of the drive: the root folder of the drive device (the account's device named
// "(s:) drive") plus the virtual "Devices" folder, whose name it protects. Until the drive
// device is known (nobody logged in, the service out of reach) every operation that would
// name it answers -ENOTCONN; it is looked up again at most every 10 s.
class FSRootDir : public FSRemoteDir {
  public:
    static constexpr const char* kDriveDeviceName = "(s:) drive";
    static constexpr const char* kDevicesName = "Devices";

    FSRootDir();

    int fillDirEntries(const FillDir& fill) override;
    FSObject* constructChild(const std::string& parentPath, const std::string& name) override;
    int fuse_mknod(const std::string& name, mode_t mode, dev_t device) override;
    int fuse_mkdir(const std::string& name, mode_t mode) override;
    int fuse_unlink(const std::string& name) override;
    int fuse_rmdir(const std::string& name) override;
    int fuse_rename(const std::string& name, FSObject* destinationParent,
                    const std::string& destinationName, unsigned flags) override;
    int listingFailure() const override;
    // The service may keep no modify time for the root: the root then shows the time it was
    // first asked, rather than asking again at every attribute query.
    int updateMetadata() override;

    // The drive device's identifier (the last device of the name), or empty text; `failure`,
    // when given, receives why it is empty (-ETIMEDOUT past the call's limit, else -ENOTCONN).
    static std::string rootDeviceId(int* failure = nullptr);

  protected:
    int deviceForRequests(std::string& device) override;

  private:
    const std::int64_t mountTime_;  // when the root was made, at the mount
    std::int64_t lastLookup_ = 0;   // under the node lock
};
