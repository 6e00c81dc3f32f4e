#include "drive/FSReadOnlyFile.h"

#include <cerrno>

int FSReadOnlyFile::fuse_write(const char*, const char*, std::size_t, off_t) {
    return -EROFS;
}

int FSReadOnlyFile::fuse_truncate(const char*, off_t) {
    return -EROFS;
}
