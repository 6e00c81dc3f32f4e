#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/VolumePath.h"

class STVClient;
class STVError;
class STVService;

// The base of every node of the drive: the node lock, the device and path the node stands for
// on the service, its size and modify time, the file-system operations with their default
// answers, the ten-second listing refresh and the metadata fetch, and how service errors become
// error numbers. Results are those of FUSE: 0 or a count, or a negative error number.
//
// Threads: FUSE threads call nodes concurrently. The node lock guards the values below and is
// held only to read or write them, never across a remote call. Nodes are made by their
// parent's constructChild and deleted by eraseModel when the path-to-node cache drops them.
class FSObject {
  public:
    // How long one file-system call may wait for the service unless told otherwise.
    static constexpr std::chrono::milliseconds kCallLimit{50000};

    // What every node shares: where requests go, for whom, and the clock.
    struct Environment {
        STVService* service = nullptr;
        // The logged-in client; none refuses every request at once.
        std::function<std::shared_ptr<STVClient>()> currentClient;
        // Wakes the network thread after a request has been queued.
        std::function<void()> wake;
        // Whole seconds since 1970.
        std::function<std::int64_t()> now;
        // Pauses the calling file-system thread (back-off, the service's pacing).
        std::function<void(std::chrono::milliseconds)> sleep;
        // The longest a file-system call waits for the service, all its requests together;
        // a request that would end later is given up (ETIMEDOUT).
        std::chrono::milliseconds callLimit{kCallLimit};
        // The user's file-creation mask (umask): every entry shows the mode a new file or
        // folder of his would get. None: the process's own, read when the environment is set.
        std::optional<mode_t> creationMask;
    };
    // Set before the first node is used (the mount or a test).
    static void setEnvironment(Environment environment);
    static const Environment& environment();
    static std::shared_ptr<STVClient> currentClient();
    static std::int64_t now();
    // Every node is shown as the drive's user's own: the user and group the program runs as.
    static uid_t ownerUser();
    static gid_t ownerGroup();
    // Taken from every mode shown: the service keeps no modes, so every entry shows the mode a
    // new file or folder of the user would get (0666 and 0777, or without write bits where
    // read-only, less these bits).
    static mode_t creationMask();

    // Where the listing lists names, a folder's entries go: the name; non-zero when the
    // listing's buffer is full.
    using FillDir = std::function<int(const std::string& name)>;

    FSObject() = default;
    FSObject(std::string deviceId, VolumePath path, std::uint64_t size, std::int64_t modifyTime);
    virtual ~FSObject() = default;
    FSObject(const FSObject&) = delete;
    FSObject& operator=(const FSObject&) = delete;

    // Node operations, called on the node of the path.
    virtual int fuse_getattr(const char* path, struct stat* stbuf) = 0;
    // flags: those of open(2); O_TRUNC empties the file.
    virtual int fuse_open(const char* path, int flags);
    virtual int fuse_readdir(const char* path, const FillDir& fill);
    virtual int fuse_read(const char* path, char* buffer, std::size_t size, off_t offset);
    virtual int fuse_write(const char* path, const char* data, std::size_t size, off_t offset);
    virtual int fuse_truncate(const char* path, off_t size);
    // Parent operations, called on the folder's node with the leaf name.
    virtual int fuse_mknod(const std::string& name, mode_t mode, dev_t device);
    virtual int fuse_unlink(const std::string& name);
    virtual int fuse_mkdir(const std::string& name, mode_t mode);
    virtual int fuse_rmdir(const std::string& name);
    // flags: those of rename(2)'s Linux form (RENAME_NOREPLACE, RENAME_EXCHANGE).
    virtual int fuse_rename(const std::string& name, FSObject* destinationParent,
                            const std::string& destinationName, unsigned flags);
    virtual int fuse_link(const char* path, const char* newPath);
    // The service keeps no permissions: 0, and the mode shown stays as it was, so copying
    // tools that set the mode they copied (cp -p, rsync -a, tar x) go on.
    virtual int fuse_chmod(const char* path, mode_t mode);
    // Nor owners: 0 for the owner and group shown (or -1, no change), -EPERM for any other, as
    // a file system answers a user who may not give a file away.
    virtual int fuse_chown(const char* path, uid_t user, gid_t group);
    virtual int fuse_utimens(const char* path, const struct timespec times[2]);
    virtual int fuse_flush(const char* path);
    virtual int fuse_release(const char* path);
    // Stores what was written before it returns.
    virtual int fuse_fsync(const char* path);

    // Called by the cache when it drops the node: deletes it.
    virtual void eraseModel();
    // "DeviceRemoved" is -ENOENT, a request given up at the call's limit -ETIMEDOUT; every
    // other error -ENOTCONN.
    virtual int errorCodeFromError(const STVError& error) const;
    virtual int updateCacheImpl() { return 0; }
    virtual int updateMetadata() { return 0; }

    // Refreshes through updateCacheImpl when the last refresh is more than 10 s old; a failed
    // refresh counts as one.
    int updateCache();
    // When the last refresh began (0: never), whole seconds.
    std::int64_t lastUpdate() const;
    // Fetch the metadata first while the modify time is still 0.
    std::uint64_t getSize();
    std::int64_t getLastModifyTime();
    void setSize(std::uint64_t size);
    // Raises the size to `end` when it is smaller (a write past the end).
    void growSize(std::uint64_t end);
    void setLastModifyTime(std::int64_t time);
    void fillTimeAttrs(struct stat* stbuf);
    // Fills a regular file's record, when there is one: the mode, link count 1, the size
    // (getSize) with its blocks, the times.
    void fillFileAttrs(struct stat* stbuf, mode_t permissions);

    std::string deviceId() const;
    const VolumePath& path() const { return path_; }

    // The error number of an operation whose service faults all mean `faultResult`: a
    // failure to reach the service is -ENOTCONN, a request given up at the call's limit
    // -ETIMEDOUT and a removed device -ENOENT, whatever the operation.
    static int resultFor(const STVError& error, int faultResult);
    // The error of a request that the drive gave up because the call's time ran out.
    static STVError timeoutError();
    static bool isTimeout(const STVError& error);
    // The result says the service gave no answer: it could not be reached (-ENOTCONN) or did
    // not answer in time (-ETIMEDOUT).
    static bool unanswered(int result) { return result == -ENOTCONN || result == -ETIMEDOUT; }
    // The service's fault text of an error, when the service answered with a fault.
    static std::optional<std::string> faultText(const STVError& error);

  protected:
    void setDeviceId(std::string deviceId);
    // The modify time held, 0 when not known; nothing is fetched.
    std::int64_t knownModifyTime() const;
    // Sets the stored modify time of the node's path: `time` in whole seconds, UTIME_NOW for
    // now, UTIME_OMIT for nothing.
    int setModifyTime(const struct timespec& time);

    mutable std::mutex lock_;

  private:
    std::string deviceId_;
    const VolumePath path_;
    std::int64_t lastUpdate_ = 0;
    std::int64_t lastModifyTime_ = 0;
    std::uint64_t size_ = 0;
};
