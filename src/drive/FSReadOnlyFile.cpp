/*
 * Refuses writing, truncating and writable opens of another device's file with -EROFS; reading is
 * left to FSFile.
 */
#include "drive/FSReadOnlyFile.h"

#include <fcntl.h>

#include <cerrno>

int FSReadOnlyFile::fuse_open(const char*, int flags) {
    // O_RDONLY is 0, so the access mode has to be masked out and compared, not tested as a bit.
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) ? -EROFS : 0;
}

int FSReadOnlyFile::fuse_write(const char*, const char*, std::size_t, off_t) {
    return -EROFS;
}

int FSReadOnlyFile::fuse_truncate(const char*, off_t) {
    return -EROFS;
}
