// Connects the file system calls that libfuse delivers to node objects found by path; the macro
// must precede fuse.h, which selects its interface by it. Plain functions in a table fetch the
// bridge from the library's context, and its methods check the path, check out a node and run the
// operation under a call deadline. Changes to a folder's entries run on the parent node and then
// purge the path from the cache. Files deleted while open are kept in a separate table, searched
// before the resolver. One thread runs the mount and its loop, a second stores gathered writes,
// and stop ends the loop from outside.
#define FUSE_USE_VERSION 35

#include "drive/FuseBridge.h"

#include <fuse.h>
#include <linux/limits.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "drive/CacheElementRef.h"
#include "drive/CallDeadline.h"
#include "drive/DriveLog.h"
#include "drive/FSFile.h"
#include "drive/FSHiddenFile.h"
#include "drive/FSObject.h"
#include "drive/ModelResolver.h"
#include "platform/XML.h"

namespace {

// Works only on a thread that is serving a request, where the library has a context. The pointer
// is the one given to fuse_new and returned again by init.
FuseBridge* bridge() {
    return static_cast<FuseBridge*>(fuse_get_context()->private_data);
}

// Flushed at once, so that the line appears immediately even when stdout is a pipe or a file and
// therefore buffered.
void logResult(const char* name, const char* path, int result) {
    std::printf("%s(%s) returned %d\n", name, path ? path : "", result);
    std::fflush(stdout);
}

// The path, or its last name, is longer than a path or a name may be.
bool nameTooLong(const char* path) {
    // PATH_MAX counts the terminating zero, so 4095 bytes is the longest path accepted. A null
    // path counts as too long, which lets the callers use the path freely once this check has
    // passed. Lengths are in bytes, not characters.
    return !path || std::strlen(path) >= PATH_MAX ||
           FuseBridge::fileName(path).size() > FuseBridge::kLongestName;
}

// The service's messages are XML text: a name that is not UTF-8, or holds a character XML
// cannot carry, has no way there. Said once per call, as a WARN line.
bool unsendable(const char* path) {
    if (!path || XML::isValidXMLText(path)) return false;
    driveLog(STVLogLevelWarn, "The name \"" + XML::printableText(path) +
                                  "\" cannot be stored at the service: it is not UTF-8 text");
    return true;
}

// The volume's size in 4096-byte blocks, kept for 10 s, for the whole process; before the
// first sizes arrive the volume shows 1,000,000 blocks, all free.
struct VolumeStatistics {
    // Held during the request for new sizes as well, so calls that arrive together wait for one
    // answer instead of each asking.
    std::mutex lock;
    std::int64_t cacheTime = 0;
    fsblkcnt_t blocks = 1000000;
    fsblkcnt_t bfree = 1000000;
};

VolumeStatistics& volumeStatistics() {
    static VolumeStatistics statistics;
    return statistics;
}

// The file handle argument is ignored here and in the functions below, except for the flags at
// open: a node is found by its path at each call, even for a file that is already open.
int stv_getattr(const char* path, struct stat* stbuf, fuse_file_info*) {
    return bridge()->getattr(path, stbuf);
}
int stv_mknod(const char* path, mode_t mode, dev_t device) {
    return bridge()->mknod(path, mode, device);
}
int stv_mkdir(const char* path, mode_t mode) {
    return bridge()->mkdir(path, mode);
}
int stv_unlink(const char* path) {
    return bridge()->unlink(path);
}
int stv_rmdir(const char* path) {
    return bridge()->rmdir(path);
}
int stv_rename(const char* from, const char* to, unsigned flags) {
    return bridge()->rename(from, to, flags);
}
int stv_link(const char* from, const char* to) {
    return bridge()->link(from, to);
}
int stv_chmod(const char* path, mode_t mode, fuse_file_info*) {
    return bridge()->chmod(path, mode);
}
int stv_chown(const char* path, uid_t user, gid_t group, fuse_file_info*) {
    return bridge()->chown(path, user, group);
}
int stv_truncate(const char* path, off_t size, fuse_file_info*) {
    return bridge()->truncate(path, size);
}
int stv_open(const char* path, fuse_file_info* info) {
    // Without an info structure the flags are 0, which is O_RDONLY.
    return bridge()->open(path, info ? info->flags : 0);
}
int stv_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    return bridge()->read(path, buffer, size, offset);
}
int stv_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    return bridge()->write(path, data, size, offset);
}
int stv_statfs(const char*, struct statvfs* stats) {
    return bridge()->statfs(stats);
}
int stv_flush(const char* path, fuse_file_info*) {
    return bridge()->flush(path);
}
int stv_release(const char* path, fuse_file_info*) {
    return bridge()->release(path);
}
// The argument that asks for data only is dropped, so both kinds of sync do the same work.
int stv_fsync(const char* path, int, fuse_file_info*) {
    return bridge()->fsync(path);
}
int stv_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                fuse_readdir_flags) {
    // An offset of 0 tells the library that the whole listing comes in one call, which is why the
    // incoming offset is not used. The filler answers non-zero when it can take no more names.
    return bridge()->readdir(path, [&](const std::string& name) {
        return filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    });
}
void* stv_init(fuse_conn_info* connection, fuse_config* config) {
    return bridge()->init(connection, config);
}
void stv_destroy(void* data) {
    static_cast<FuseBridge*>(data)->destroy();
}
int stv_utimens(const char* path, const struct timespec times[2], fuse_file_info*) {
    return bridge()->utimens(path, times);
}
int stv_setxattr(const char* path, const char*, const char*, size_t, int) {
    return FuseBridge::setxattr(path);
}
int stv_listxattr(const char* path, char*, size_t) {
    return FuseBridge::listxattr(path);
}
int stv_removexattr(const char* path, const char*) {
    return FuseBridge::removexattr(path);
}

// Operations left out stay null, and the library treats them as not implemented. There is no
// create, for example, so a new file arrives as mknod followed by open.
fuse_operations makeTable() {
    fuse_operations table{};
    table.getattr = stv_getattr;
    table.mknod = stv_mknod;
    table.mkdir = stv_mkdir;
    table.unlink = stv_unlink;
    table.rmdir = stv_rmdir;
    table.rename = stv_rename;
    table.link = stv_link;
    table.chmod = stv_chmod;
    table.chown = stv_chown;
    table.truncate = stv_truncate;
    table.open = stv_open;
    table.read = stv_read;
    table.write = stv_write;
    table.statfs = stv_statfs;
    table.flush = stv_flush;
    table.release = stv_release;
    table.fsync = stv_fsync;
    table.readdir = stv_readdir;
    table.init = stv_init;
    table.destroy = stv_destroy;
    table.utimens = stv_utimens;
    table.setxattr = stv_setxattr;
    table.listxattr = stv_listxattr;
    table.removexattr = stv_removexattr;
    return table;
}

}  // namespace

FuseBridge::FuseBridge() = default;

FuseBridge::~FuseBridge() = default;

// Built at the first call and kept for the life of the process, so the pointer stays valid.
const fuse_operations* FuseBridge::operationTable() {
    static const fuse_operations table = makeTable();
    return &table;
}

// Has to run before the first operation, because onNode and onParent use the resolver without
// testing it. Further calls keep the existing one.
void FuseBridge::createResolver() {
    if (!resolver_) resolver_ = std::make_unique<ModelResolver>();
}

// Works on the text alone and ignores trailing and repeated slashes: "/a/b/" and "/a//b" give
// "/a", "/a" gives "/", and "a" gives ".".
std::string FuseBridge::directoryName(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    std::size_t last = path.find_last_not_of('/', slash);
    return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

// The counterpart of directoryName: "/a/b/" gives "b", "/" gives "/", and empty text stays empty.
std::string FuseBridge::fileName(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? "" : "/";
    std::size_t slash = path.rfind('/', end);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

// The common path of the calls that act on an existing node. The order of the checks matters: the
// length check also catches a null path, and hidden files come before the resolver because their
// names were never stored at the service. Only negative results are logged, since a positive one
// can be a count of bytes.
template <typename Operation>
int FuseBridge::onNode(const char* name, const char* path, Operation operation) {
    CallDeadline deadline(FSObject::environment().callLimit);
    int result;
    if (nameTooLong(path)) {
        result = -ENAMETOOLONG;
    } else if (unsendable(path)) {
        result = -EILSEQ;
    } else if (auto hidden = hidden_.find(path)) {
        // The pointer found stays held until the operation returns.
        result = operation(hidden.get());
    } else {
        CacheElementRef element(*resolver_, resolver_->modelCheckout(path));
        result = operation(element->fsObject());
    }
    if (result < 0) logResult(name, path, result);
    return result;
}

// The common path of the calls that add or remove an entry: for "/a/b" the operation gets the node
// of "/a" and the name "b". The purge makes the next lookup of the path start afresh instead of
// using a node, or a remembered absence, from before the change.
template <typename Operation>
int FuseBridge::onParent(const char* name, const char* path, Operation operation) {
    CallDeadline deadline(FSObject::environment().callLimit);
    int result;
    // Computed before the checks, hence the null test of its own.
    std::string leaf = path ? fileName(path) : "";
    if (nameTooLong(path)) {
        result = -ENAMETOOLONG;
    } else if (unsendable(path)) {
        result = -EILSEQ;
    } else {
        CacheElementRef parent(*resolver_, resolver_->modelCheckout(directoryName(path)));
        result = operation(parent->fsObject(), leaf);
        // After "exists" too: the path may be remembered as missing from before.
        if (result == 0 || result == -EEXIST) resolver_->cachePurge(path);
    }
    if (result < 0) logResult(name, path, result);
    return result;
}

int FuseBridge::getattr(const char* path, struct stat* stbuf) {
    return onNode("stv_getattr", path, [&](FSObject* node) {
        int result = node->fuse_getattr(path, stbuf);
        if (result == 0 && stbuf) {
            // All nodes show the same owner and group, whatever the node itself filled in. With a
            // creation mask of 022, a mode of 0666 shows as 0644.
            stbuf->st_uid = FSObject::ownerUser();
            stbuf->st_gid = FSObject::ownerGroup();
            // As the user's new files are: a copy out of the drive that keeps its modes (cp -a,
            // rsync -a) is then no more open than his own files.
            stbuf->st_mode &= ~FSObject::creationMask();
        }
        return result;
    });
}

int FuseBridge::mknod(const char* path, mode_t mode, dev_t device) {
    // The service holds regular files and folders only: a pipe, a socket or a device node is
    // refused before anything is made, as file systems without them refuse it.
    const mode_t type = mode & S_IFMT;  // none: a regular file, as mknod(2) reads it
    if (type != 0 && type != S_IFREG) {
        // Logged here because onParent, which logs the other failures, is not reached.
        logResult("stv_mknod", path, -EPERM);
        return -EPERM;
    }
    return onParent("stv_mknod", path, [&](FSObject* parent, const std::string& leaf) {
        return parent->fuse_mknod(leaf, mode, device);
    });
}

int FuseBridge::mkdir(const char* path, mode_t mode) {
    return onParent("stv_mkdir", path, [&](FSObject* parent, const std::string& leaf) {
        return parent->fuse_mkdir(leaf, mode);
    });
}

// A hidden file exists only in the hidden table, so taking it out there is the whole deletion and
// the service is not asked.
int FuseBridge::unlink(const char* path) {
    // The last close of a file deleted while open.
    if (path && hidden_.remove(path)) return 0;
    return onParent("stv_unlink", path, [&](FSObject* parent, const std::string& leaf) {
        return parent->fuse_unlink(leaf);
    });
}

int FuseBridge::rmdir(const char* path) {
    int result = onParent("stv_rmdir", path, [&](FSObject* parent, const std::string& leaf) {
        return parent->fuse_rmdir(leaf);
    });
    // Deleted files still open in the folder can no longer be reached by the library.
    if (result == 0) hidden_.remove(path);
    return result;
}

// Needs two paths and two parents, so it repeats the checks of onNode and onParent for both
// instead of using them. A hidden target is handled apart; otherwise buffered writes are stored
// first and the move follows.
int FuseBridge::rename(const char* from, const char* to, unsigned flags) {
    CallDeadline deadline(FSObject::environment().callLimit);
    int result;
    std::string toLeaf = to ? fileName(to) : "";
    if (nameTooLong(from) || nameTooLong(to)) {
        result = -ENAMETOOLONG;
    } else if (unsendable(from) || unsendable(to)) {
        result = -EILSEQ;
    } else if (FSHiddenFile::isHiddenName(toLeaf)) {
        // The library renames a file that is deleted while open to such a name. That is turned
        // into a kept copy and a deletion, so the flags play no part.
        result = hide(from, to);
        // What was written under the old name is stored under it first: a transaction stores
        // the path it was opened for.
    } else if ((result = resolver_->forEachFile(
                    from, [](FSFile& file) { return file.flushBuffers(); })) == 0) {
        // Reached only when the buffered writes were stored; otherwise their error is the result
        // and nothing is moved. Both parents stay checked out during the move, because the
        // source's node works with a pointer to the target's.
        CacheElementRef toParent(*resolver_, resolver_->modelCheckout(directoryName(to)));
        CacheElementRef fromParent(*resolver_, resolver_->modelCheckout(directoryName(from)));
        result = fromParent->fsObject()->fuse_rename(fileName(from), toParent->fsObject(), toLeaf,
                                                     flags);
        if (result == 0) {
            // The old path no longer names a node, and the new one may be cached as missing or as
            // the entry that was replaced. Hidden files are looked up by path, so their table has
            // to follow the move.
            resolver_->cachePurge(from);
            resolver_->cachePurge(to);
            hidden_.move(from, to);
        }
    }
    if (result < 0) logResult("stv_rename", from, result);
    return result;
}

// Takes the copy first, deletes the file second and registers the copy last. If copying fails
// nothing has been deleted, and if the deletion fails the copy is dropped and the file keeps its
// old name.
int FuseBridge::hide(const std::string& from, const std::string& to) {
    const auto hiddenPath = VolumePath::parseLoosely(to);
    if (!hiddenPath) return -EINVAL;
    std::shared_ptr<FSHiddenFile> copy;
    int result = 0;
    {
        // This block ends the reference to the file's node before the parent is checked out for
        // the deletion.
        CacheElementRef node(*resolver_, resolver_->modelCheckout(from));
        auto* file = dynamic_cast<FSFile*>(node->fsObject());
        if (!file) {
            // Only files are open: a folder or a missing path is not hidden.
            int missing = node->fsObject()->fuse_getattr(from.c_str(), nullptr);
            return missing != 0 ? missing : -EISDIR;
        }
        copy = FSHiddenFile::copyOf(*file, *hiddenPath, result);
    }
    if (!copy) return result;
    {
        CacheElementRef parent(*resolver_, resolver_->modelCheckout(directoryName(from)));
        result = parent->fsObject()->fuse_unlink(fileName(from));
    }
    if (result != 0) return result;
    resolver_->cachePurge(from);
    resolver_->cachePurge(to);
    // From here on onNode finds the open file under its hidden name and no longer asks the
    // resolver for it.
    hidden_.add(to, std::move(copy));
    return 0;
}

int FuseBridge::link(const char* from, const char* to) {
    return onNode("stv_link", from, [&](FSObject* node) { return node->fuse_link(from, to); });
}

int FuseBridge::chmod(const char* path, mode_t mode) {
    return onNode("stv_chmod", path, [&](FSObject* node) { return node->fuse_chmod(path, mode); });
}

int FuseBridge::chown(const char* path, uid_t user, gid_t group) {
    return onNode("stv_chown", path,
                  [&](FSObject* node) { return node->fuse_chown(path, user, group); });
}

int FuseBridge::truncate(const char* path, off_t size) {
    return onNode("stv_truncate", path,
                  [&](FSObject* node) { return node->fuse_truncate(path, size); });
}

int FuseBridge::open(const char* path, int flags) {
    return onNode("stv_open", path, [&](FSObject* node) { return node->fuse_open(path, flags); });
}

int FuseBridge::read(const char* path, char* buffer, std::size_t size, off_t offset) {
    return onNode("stv_read", path,
                  [&](FSObject* node) { return node->fuse_read(path, buffer, size, offset); });
}

int FuseBridge::write(const char* path, const char* data, std::size_t size, off_t offset) {
    return onNode("stv_write", path,
                  [&](FSObject* node) { return node->fuse_write(path, data, size, offset); });
}

// Runs at each close of a descriptor, so possibly several times for one open; release comes once,
// after the last.
int FuseBridge::flush(const char* path) {
    return onNode("stv_flush", path, [&](FSObject* node) { return node->fuse_flush(path); });
}

int FuseBridge::release(const char* path) {
    return onNode("stv_release", path, [&](FSObject* node) { return node->fuse_release(path); });
}

int FuseBridge::fsync(const char* path) {
    return onNode("stv_fsync", path, [&](FSObject* node) { return node->fuse_fsync(path); });
}

int FuseBridge::readdir(const char* path, const FSObject::FillDir& fill) {
    return onNode("stv_readdir", path,
                  [&](FSObject* node) { return node->fuse_readdir(path, fill); });
}

int FuseBridge::utimens(const char* path, const struct timespec times[2]) {
    return onNode("stv_utimens", path,
                  [&](FSObject* node) { return node->fuse_utimens(path, times); });
}

// Answered without looking up the node, as are the two below: no node has extended attributes.
int FuseBridge::setxattr(const char* path) {
    logResult("stv_setxattr", path, -ENOTSUP);
    return -ENOTSUP;
}

int FuseBridge::listxattr(const char* path) {
    logResult("stv_listxattr", path, -ENOTSUP);
    return -ENOTSUP;
}

// "No such attribute" fits a volume on which none can be set.
int FuseBridge::removexattr(const char* path) {
    logResult("stv_removexattr", path, -ENODATA);
    return -ENODATA;
}

int FuseBridge::statfs(struct statvfs* stats) {
    VolumeStatistics& volume = volumeStatistics();
    std::lock_guard<std::mutex> guard(volume.lock);
    std::int64_t time = FSObject::now();
    // The time starts at 0, so the first call asks. After a refresh at 100, a call at 110 uses the
    // kept sizes and one at 111 asks again.
    if (time - volume.cacheTime > 10) {
        std::int64_t total = 0;
        std::int64_t used = 0;
        if (volumeSizes_ && volumeSizes_(total, used)) {
            // Negative sizes count as 0. A plan of 1,048,576 bytes with 1,000,000 stored gives 256
            // blocks, 11 of them free, as parts of a block are dropped.
            std::uint64_t plan = total > 0 ? static_cast<std::uint64_t>(total) : 0;
            std::uint64_t stored = used > 0 ? static_cast<std::uint64_t>(used) : 0;
            volume.blocks = plan / 4096;
            // More stored than the plan holds is a full volume, not a huge free space.
            volume.bfree = plan > stored ? (plan - stored) / 4096 : 0;
        }
        // Set after a failed request too: the previous numbers stay, and the next attempt waits
        // its turn.
        volume.cacheTime = time;
    }
    stats->f_bsize = 4096;
    stats->f_blocks = volume.blocks;
    stats->f_bfree = volume.bfree;
    // The same as the free blocks, since none are reserved for the superuser.
    stats->f_bavail = volume.bfree;
    stats->f_files = 0;
    stats->f_ffree = 1;
    stats->f_favail = 1;
    stats->f_flag = 0;
    stats->f_namemax = kLongestName;
    return 0;
}

// The returned pointer becomes the private data that bridge() reads and destroy receives, so it
// has to be the bridge itself.
void* FuseBridge::init(fuse_conn_info* connection, fuse_config* config) {
    connection->max_write = kLargestTransfer;
    // As the mount option says; the library refuses a connection whose two differ.
    connection->max_read = kLargestTransfer;
    connection->max_readahead = kLargestTransfer;
    // Paths, not inode numbers, name the nodes.
    config->use_ino = 0;
    return this;
}

// Called by the library as the file system ends, and stores writes that arrived after the flush in
// stop.
void FuseBridge::destroy() {
    if (resolver_) resolver_->flushAll();
}

// Blocks until the loop has ended and the volume is unmounted. False means that the handle could
// not be made or the mount failed. The resolver is made and unfinished writes are dealt with
// before mounting, thus before a program can reach the volume.
bool FuseBridge::run(const std::string& mountPoint) {
    createResolver();
    FSFile::completeUnfinishedWrites();
    // The max_read given here and kLargestTransfer, which init puts into the connection, must be
    // changed together.
    const char* arguments[] = {"stovari-drive", "-o",
                               "fsname=stovari,subtype=sdrive,max_read=524288"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    fuse* handle = fuse_new(&args, operationTable(), sizeof(fuse_operations), this);
    fuse_opt_free_args(&args);
    if (!handle) return false;
    if (fuse_mount(handle, mountPoint.c_str()) != 0) {
        fuse_destroy(handle);
        return false;
    }
    {
        // Published only once mounted, and under the lock, because stop reads both from another
        // thread.
        std::lock_guard<std::mutex> guard(fuseLock_);
        fuse_ = handle;
        mountPoint_ = mountPoint;
    }
    // A stop that came before the handle was published found nothing to end and left only this
    // flag, so the loop must not start.
    if (!shouldStop_) {
        std::thread gatherer([this] { gatherWhileRunning(); });
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        fuse_loop_mt(handle, &config);
        {
            // Changed under the lock, so that the gathering thread cannot miss it between testing
            // the flag and going to sleep.
            std::lock_guard<std::mutex> guard(fuseLock_);
            loopEnded_ = true;
        }
        loopEnd_.notify_all();
        // Waits for a store in progress, so the thread is gone before the handle is destroyed.
        gatherer.join();
    }
    // Held to the end, so that stop either reaches a live handle or finds none. Unmounting has to
    // come before destroying.
    std::lock_guard<std::mutex> guard(fuseLock_);
    fuse_ = nullptr;
    fuse_unmount(handle);
    fuse_destroy(handle);
    return true;
}

void FuseBridge::storeGatheredWrites() {
    // Taken once, before the first file, so that slow stores do not shift the cut-off for the
    // files after them.
    const std::int64_t gatheredBy = FSObject::now() - FSFile::kLongestGathering;
    resolver_->forEachFile("/", [&](FSFile& file) {
        // Each file within a call's limit of its own, as if its program had asked.
        CallDeadline deadline(FSObject::environment().callLimit, true);
        return file.storeGathered(gatheredBy);
    });
}

// Wakes about once a second until run reports the end of the loop. The lock is given up while
// storing, which may take long, so that stop and run need not wait for it. The flag is tested
// before the first wait, so an end that came earlier is noticed too.
void FuseBridge::gatherWhileRunning() {
    std::unique_lock<std::mutex> guard(fuseLock_);
    while (!loopEnd_.wait_for(guard, std::chrono::seconds(1), [this] { return loopEnded_; })) {
        guard.unlock();
        storeGatheredWrites();
        guard.lock();
    }
}

// For a thread other than the one in run. It may come before the mount or after the end, when
// there is no handle and it returns early. Its return does not mean that run has finished
// unmounting.
void FuseBridge::stop() {
    // Set before the handle is read: either stop sees the handle, or run sees this flag after
    // publishing it.
    shouldStop_ = true;
    if (resolver_) resolver_->flushAll();
    std::string probe;
    {
        std::lock_guard<std::mutex> guard(fuseLock_);
        if (!fuse_) return;
        fuse_exit(fuse_);
        // The loop sees the request to end only when a request arrives: look up a name
        // that no cache has answered before.
        static thread_local std::mt19937_64 random{std::random_device{}()};
        probe = mountPoint_ + "/.stovari-stop-" + std::to_string(random());
    }
    // Made without the lock, which run must take before it can unmount. The answer does not
    // matter, only that a request reaches the loop.
    struct stat unused;
    ::stat(probe.c_str(), &unused);
}
