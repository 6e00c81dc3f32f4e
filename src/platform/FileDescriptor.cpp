#include "platform/FileDescriptor.h"

#include <unistd.h>

namespace platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool FileDescriptor::close() noexcept {
    if (fd_ < 0) return false;
    // Linux frees the descriptor even when close reports an error, so it is never retried.
    return ::close(release()) == 0;
}

}  // namespace platform
