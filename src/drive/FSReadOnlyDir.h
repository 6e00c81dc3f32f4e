#pragma once

#include "drive/FSRemoteDir.h"

// A folder of another device, shown under "Devices": listed and read like a remote folder,
// never changed.
class FSReadOnlyDir : public FSRemoteDir {
  public:
    using FSRemoteDir::FSRemoteDir;

    int fuse_getattr(const char* path, struct stat* stbuf) override;
    // Read-only folders and files; every node starts from the listed modify time.
    FSObject* constructChild(const std::string& parentPath, const std::string& name) override;
    int fuse_mknod(const std::string&, mode_t, dev_t) override;
    int fuse_mkdir(const std::string&, mode_t) override;
    int fuse_unlink(const std::string&) override;
    int fuse_rmdir(const std::string&) override;
    int fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) override;
    int fuse_utimens(const char*, const struct timespec[2]) override;
};
