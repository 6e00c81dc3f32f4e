#pragma once

#include <cerrno>

#include "drive/FSObject.h"

// The one shared node of paths that do not exist (or, made with another answer, of paths
// that cannot be looked up now): every operation on a path answers the same error. The cache
// owns it; eraseModel never deletes it.
class FSNoEntry : public FSObject {
  public:
    explicit FSNoEntry(int answer = -ENOENT) : answer_(answer) {}

    int fuse_getattr(const char*, struct stat*) override { return answer_; }
    int fuse_open(const char*, int) override { return answer_; }
    int fuse_readdir(const char*, const FillDir&) override { return answer_; }
    int fuse_read(const char*, char*, std::size_t, off_t) override { return answer_; }
    int fuse_write(const char*, const char*, std::size_t, off_t) override { return answer_; }
    int fuse_truncate(const char*, off_t) override { return answer_; }
    int fuse_mknod(const std::string&, mode_t, dev_t) override { return answer_; }
    int fuse_unlink(const std::string&) override { return answer_; }
    int fuse_mkdir(const std::string&, mode_t) override { return answer_; }
    int fuse_rmdir(const std::string&) override { return answer_; }
    int fuse_rename(const std::string&, FSObject*, const std::string&, unsigned) override {
        return answer_;
    }
    int fuse_link(const char*, const char*) override { return answer_; }
    int fuse_chmod(const char*, mode_t) override { return answer_; }
    int fuse_chown(const char*, uid_t, gid_t) override { return answer_; }
    int fuse_fsync(const char*) override { return answer_; }
    void eraseModel() override {}

  private:
    int answer_;
};
