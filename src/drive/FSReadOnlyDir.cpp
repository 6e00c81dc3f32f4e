/*
 * Lets another device's folder be listed and walked, but refuses changes with -EROFS before any
 * request is made. Listing and refreshing come from FSRemoteDir, and constructChild makes
 * subfolders of this same class, so the refusal holds at every depth.
 */
#include "drive/FSReadOnlyDir.h"

#include <cerrno>

#include "drive/FSReadOnlyFile.h"

int FSReadOnlyDir::fuse_getattr(const char*, struct stat* stbuf) {
    if (!stbuf) return 0;
    fillFolderAttrs(stbuf, 0555, getSize());
    return 0;
}

FSObject* FSReadOnlyDir::constructChild(const std::string&, const std::string& name) {
    const auto place = childPath(name);
    if (!place) return nullptr;
    updateCache();
    // The listing alone decides here: a name it lacks gets no node, with no separate question to
    // the service.
    std::optional<DirItemInfo> info = child(name);
    if (!info) return nullptr;
    if (info->isFolder) return new FSReadOnlyDir(deviceId(), *place, info->size, info->modifyTime);
    return new FSReadOnlyFile(deviceId(), *place, info->size, info->modifyTime);
}

int FSReadOnlyDir::fuse_mknod(const std::string&, mode_t, dev_t) {
    return -EROFS;
}
int FSReadOnlyDir::fuse_mkdir(const std::string&, mode_t) {
    return -EROFS;
}
int FSReadOnlyDir::fuse_unlink(const std::string&) {
    return -EROFS;
}
int FSReadOnlyDir::fuse_rmdir(const std::string&) {
    return -EROFS;
}
int FSReadOnlyDir::fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) {
    return -EROFS;
}
int FSReadOnlyDir::fuse_utimens(const char*, const struct timespec[2]) {
    return -EROFS;
}
