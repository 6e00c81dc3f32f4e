#pragma once

#include <cerrno>

#include "drive/FSFile.h"

// A file of another device: read as any file, never changed.
class FSReadOnlyFile : public FSFile {
  public:
    using FSFile::FSFile;

    // Opening for writing or emptying is refused at once.
    int fuse_open(const char* path, int flags) override;
    int fuse_write(const char*, const char*, std::size_t, off_t) override;
    int fuse_utimens(const char*, const struct timespec[2]) override { return -EROFS; }
    int fuse_truncate(const char*, off_t) override;
    int fuse_flush(const char*) override { return 0; }
    int fuse_release(const char*) override { return 0; }

  protected:
    mode_t permissions() const override { return 0444; }
};
