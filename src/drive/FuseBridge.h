#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "drive/FSDir.h"
#include "drive/FSObject.h"
#include "drive/HiddenFiles.h"

struct fuse;
struct fuse_conn_info;
struct fuse_config;
struct fuse_operations;
struct statvfs;

class ModelResolver;

// One mount of the drive: the FUSE operation table and its callbacks, each of which checks
// the node of its path out of the mount's cache, calls the node's operation, drops the changed
// paths from the cache after a successful change, logs a failure and returns the node's answer.
// Also the volume statistics, the connection set-up, and the loop (run until stop() or an
// unmount from outside).
//
// What the service cannot hold is refused before anything is made: every kind of file but a
// regular file or a folder (-EPERM), a name longer than kLongestName (-ENAMETOOLONG), links.
// Files deleted while open are kept on the computer until their last close (FSHiddenFile).
//
// Threads: the callbacks run on FUSE's worker threads, several at once; run() blocks its
// caller; stop() may come from any other thread. Every open write transaction is committed
// before stop() lets the loop end, and again when the file system is torn down.
class FuseBridge {
  public:
    // The plan size and the stored bytes of the account; false when they are not to be had.
    using VolumeSizes = std::function<bool(std::int64_t& total, std::int64_t& used)>;
    static constexpr unsigned kLargestTransfer = 524288;
    static constexpr std::size_t kLongestName = FSDir::kLongestName;

    FuseBridge();
    ~FuseBridge();
    FuseBridge(const FuseBridge&) = delete;
    FuseBridge& operator=(const FuseBridge&) = delete;

    void setVolumeSizes(VolumeSizes sizes) { volumeSizes_ = std::move(sizes); }
    // Builds the mount's cache, whose root asks the service for the drive device; run() does
    // it when it has not been done.
    void createResolver();
    ModelResolver* resolver() const { return resolver_.get(); }

    // Stores what an earlier run left unfinished (FSFile::completeUnfinishedWrites), then
    // mounts on the folder and serves requests until stop() or an unmount from outside; false
    // when the file system could not be mounted.
    bool run(const std::string& mountPoint);
    // Commits every open transaction, then ends the loop of run().
    void stop();
    // Sends the writes that files have gathered for FSFile::kLongestGathering seconds or more;
    // run() does it every second.
    void storeGatheredWrites();
    bool stopRequested() const { return shouldStop_; }

    static const fuse_operations* operationTable();

    // The callbacks as the table calls them, with the bridge's own names.
    int getattr(const char* path, struct stat* stbuf);
    int mknod(const char* path, mode_t mode, dev_t device);
    int mkdir(const char* path, mode_t mode);
    int unlink(const char* path);
    int rmdir(const char* path);
    int rename(const char* from, const char* to, unsigned flags);
    int link(const char* from, const char* to);
    int chmod(const char* path, mode_t mode);
    int chown(const char* path, uid_t user, gid_t group);
    int truncate(const char* path, off_t size);
    // flags: those of open(2).
    int open(const char* path, int flags = 0);
    int read(const char* path, char* buffer, std::size_t size, off_t offset);
    int write(const char* path, const char* data, std::size_t size, off_t offset);
    int statfs(struct statvfs* stats);
    int flush(const char* path);
    int release(const char* path);
    int fsync(const char* path);
    int readdir(const char* path, const FSObject::FillDir& fill);
    int utimens(const char* path, const struct timespec times[2]);
    // Extended attributes are not kept: setting one is refused rather than lost silently.
    static int setxattr(const char* path);
    static int listxattr(const char* path);
    static int removexattr(const char* path);
    void* init(fuse_conn_info* connection, fuse_config* config);
    void destroy();

    // The folder part and the last component of a path (POSIX dirname and basename), whole.
    static std::string directoryName(const std::string& path);
    static std::string fileName(const std::string& path);

  private:
    template <typename Operation>
    int onNode(const char* name, const char* path, Operation operation);
    template <typename Operation>
    int onParent(const char* name, const char* path, Operation operation);
    // The FUSE library's rename of a file deleted while open to its hidden name.
    int hide(const std::string& from, const std::string& to);
    // Calls storeGatheredWrites() every second until the loop of run() ends.
    void gatherWhileRunning();

    std::unique_ptr<ModelResolver> resolver_;
    HiddenFiles hidden_;
    VolumeSizes volumeSizes_;
    std::atomic<bool> shouldStop_{false};
    std::mutex fuseLock_;
    fuse* fuse_ = nullptr;  // under fuseLock_
    std::string mountPoint_;
    bool loopEnded_ = false;  // under fuseLock_
    std::condition_variable loopEnd_;
};
