/*
 * Gives folder nodes their default answers: a plain directory record, and a listing that starts
 * with "." and ".." before the derived class adds its own entries through fillDirEntries.
 */
#include "drive/FSDir.h"

#include <cerrno>
#include <cstring>

#include "common/VolumePath.h"

int FSDir::fuse_getattr(const char*, struct stat* stbuf) {
    if (!stbuf) return 0;
    std::memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_mode = S_IFDIR | 0777;
    stbuf->st_nlink = 1;
    return 0;
}

int FSDir::fuse_readdir(const char*, const FillDir& fill) {
    fill(".");
    fill("..");
    return fillDirEntries(fill);
}

int FSDir::fuse_utimens(const char*, const struct timespec*) {
    return -EPERM;
}

void FSDir::fillFolderAttrs(struct stat* stbuf, mode_t permissions, std::uint64_t size) {
    std::memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_mode = S_IFDIR | permissions;
    stbuf->st_nlink = 1;
    stbuf->st_size = static_cast<off_t>(size);
    // Comes after the memset, which would wipe the times again.
    fillTimeAttrs(stbuf);
}

bool FSDir::isEntryName(std::string_view name) {
    return VolumePath::isName(name) && name.size() <= kLongestName;
}
