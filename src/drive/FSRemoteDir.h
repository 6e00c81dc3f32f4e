#pragma once

#include <map>
#include <optional>

#include "drive/FSDir.h"

// A folder on the service, in the store of one device. It keeps the folder's entries as the
// service last listed them (refreshed at most every 10 s) plus the changes the drive made
// since, builds child nodes from them, and creates, deletes and renames on the service.
// Removing and renaming never lose data the user did not ask to lose: a folder is removed only
// when empty, and a rename onto an existing name sets that entry aside until the move is done.
class FSRemoteDir : public FSDir {
  public:
    struct DirItemInfo {
        std::int64_t modifyTime = 0;
        std::uint64_t size = 0;
        bool isFolder = false;
        // A node was built from this entry before: the next one fetches fresh metadata.
        bool constructed = false;
    };

    FSRemoteDir(std::string deviceId, VolumePath path, std::uint64_t size, std::int64_t modifyTime);

    int fuse_getattr(const char* path, struct stat* stbuf) override;
    int fillDirEntries(const FillDir& fill) override;
    FSObject* constructChild(const std::string& parentPath, const std::string& name) override;
    int fuse_mknod(const std::string& name, mode_t mode, dev_t device) override;
    int fuse_mkdir(const std::string& name, mode_t mode) override;
    int fuse_unlink(const std::string& name) override;
    int fuse_rmdir(const std::string& name) override;
    int fuse_rename(const std::string& name, FSObject* destinationParent,
                    const std::string& destinationName, unsigned flags) override;
    // The folder's modify time goes to the service.
    int fuse_utimens(const char* path, const struct timespec times[2]) override;
    int updateCacheImpl() override;
    int updateMetadata() override;
    int listingFailure() const override;

    // The path of a child on the service; nothing when `name` cannot be one step of a path.
    std::optional<VolumePath> childPath(const std::string& name) const;
    std::optional<DirItemInfo> child(const std::string& name) const;

  protected:
    // The device the folder's requests name; -ENOTCONN while it is not known.
    virtual int deviceForRequests(std::string& device);
    // The entries as the service lists them, in name order.
    int listFolder(const std::string& device, const VolumePath& path,
                   std::map<std::string, DirItemInfo>& entries);
    void setChild(const std::string& name, const DirItemInfo& info);
    void removeChild(const std::string& name);

  private:
    int createEntry(const std::string& name, bool folder);
    int deleteEntry(const std::string& name);
    int moveOnService(const std::string& device, const VolumePath& from, const VolumePath& to);
    // 0 when the folder at the path holds nothing, -ENOTEMPTY when it holds something.
    int emptyFolder(const std::string& device, const VolumePath& path);

    std::map<std::string, DirItemInfo> children_;
    int listingFailure_ = 0;
};
