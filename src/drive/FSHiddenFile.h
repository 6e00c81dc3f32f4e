#pragma once

#include <memory>

#include "drive/FSObject.h"

class FSFile;

// A file deleted while a program still had it open. The FUSE library keeps such a file under a
// hidden name (".fuse_hidden" and 16 hexadecimal digits) until its last close, and removes it
// then. The drive deletes the file at the service at once and keeps a copy of its bytes on
// the computer, in a private temporary file, under the hidden name: the open descriptors read
// and write that copy, nothing of it reaches the service, and it goes with the hidden name.
//
// Threads: any; the node lock guards the times and the size, the descriptor's own offsets are
// never used.
class FSHiddenFile : public FSObject {
  public:
    // "Hidden" names are the FUSE library's own.
    static bool isHiddenName(const std::string& name);

    // A copy of what `file` holds (its writes committed first) as the node of `hiddenPath`;
    // none and the error number when the bytes could not be had.
    static std::unique_ptr<FSHiddenFile> copyOf(FSFile& file, const VolumePath& hiddenPath,
                                                int& result);
    ~FSHiddenFile() override;

    int fuse_getattr(const char* path, struct stat* stbuf) override;
    int fuse_open(const char* path, int flags) override;
    int fuse_read(const char* path, char* buffer, std::size_t size, off_t offset) override;
    int fuse_write(const char* path, const char* data, std::size_t size, off_t offset) override;
    int fuse_truncate(const char* path, off_t size) override;
    int fuse_utimens(const char* path, const struct timespec times[2]) override;
    int fuse_flush(const char*) override { return 0; }

  private:
    FSHiddenFile(int fd, VolumePath path, std::uint64_t size, std::int64_t modifyTime);

    const int fd_;
};
