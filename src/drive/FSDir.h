#pragma once

#include <string_view>
#include <vector>

#include "drive/FSObject.h"

// The base of every folder node: folder attributes, the listing with "." and "..", and the
// construction of a child node by name.
class FSDir : public FSObject {
  public:
    using FSObject::FSObject;

    // The longest name a folder here holds, in bytes: the kernel looks up no longer one.
    static constexpr std::size_t kLongestName = 255;
    // Whether a name the service lists can be an entry of a folder here: one step of a path
    // (see VolumePath::isName: not empty, ".", "..", nor holding "/" or a NUL) of at most
    // kLongestName bytes. Every program would meet any other as "File name too long" or a
    // different name.
    static bool isEntryName(std::string_view name);

    // A directory, 0777, link count 1 (0 makes Linux tools think the folder has no entries;
    // 2 or more makes them count subfolders by it).
    int fuse_getattr(const char* path, struct stat* stbuf) override;
    // ".", "..", then the folder's own entries, all in one call.
    int fuse_readdir(const char* path, const FillDir& fill) override;
    // -EPERM: a folder whose times the service keeps says otherwise.
    int fuse_utimens(const char* path, const struct timespec times[2]) override;

    // A new node for the name, or none when the folder holds no such name. The first argument
    // is not read.
    virtual FSObject* constructChild(const std::string& parentPath, const std::string& name) = 0;
    virtual int fillDirEntries(const FillDir& fill) = 0;
    // 0 while the folder knows its entries; while it could not learn them from the service,
    // why (-ENOTCONN, -ETIMEDOUT): a name it does not hold may exist all the same.
    virtual int listingFailure() const { return 0; }

  protected:
    // Refreshes the listing, then passes the names of `entries` (a map the node lock guards)
    // in their order; the refresh's result.
    template <typename Entries>
    int fillNamesOf(const Entries& entries, const FillDir& fill) {
        int result = updateCache();
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& entry : entries) names.push_back(entry.first);
        }
        for (const std::string& name : names)
            if (fill(name) != 0) break;
        return result;
    }
    // Fills a folder's record: mode 0777 or 0555, link count 1, the size given, the times.
    void fillFolderAttrs(struct stat* stbuf, mode_t permissions, std::uint64_t size);
};
