#pragma once

#include <chrono>
#include <vector>

#include "drive/FSObject.h"
#include "drive/KeptWrites.h"

// A file on the service. Nothing of its contents is cached: a read fetches the range asked
// for. Writes go as chunks of a "SPARSE" transaction (chunks at any offset), opened by the
// first chunk and committed when the file is flushed, released, read, truncated, renamed, or
// dropped by the cache. Adjacent writes are gathered into one chunk of at most kLargestChunk,
// which goes when it is full, when a write elsewhere comes, before a commit, and at the latest
// kLongestGathering seconds after its first bytes (storeGathered, which the mount calls every
// second); a gathered chunk is in memory only, so the drive's end within that time loses it.
// The service dates a file by its transaction's start; a file whose last write came later is
// dated by that write once committed, so it shows the same time after a remount as before.
// The sent bytes are kept until a commit succeeds, so a failed commit is reported (flush,
// close) and tried again by the next flush; a chunk that could not be sent breaks the
// transaction: later writes and the flush answer -EIO and it is abandoned, never committed with
// a hole.
//
// Threads: the file lock serialises writes and commits, including their waits for the service;
// reads take it only through the commit at their start. The service's processing time after a
// chunk delays this file's next chunk (at most kLongestPause), never the network thread.
class FSFile : public FSObject {
  public:
    // Failed attempts of a read or a chunk before it gives up.
    static constexpr int kAttempts = 7;
    // "TransactionLocked": wait this long and send again, at most kLockedRetries times.
    static constexpr std::chrono::milliseconds kLockedBackOff{1000};
    static constexpr int kLockedRetries = 30;
    static constexpr std::chrono::milliseconds kLongestPause{2000};
    static constexpr std::size_t kLargestChunk = 524288;
    // Seconds gathered bytes may wait before they are sent.
    static constexpr std::int64_t kLongestGathering = 2;
    // The largest file the drive stores: a larger size or a write beyond it is -EFBIG.
    static constexpr std::uint64_t kLargestFile = std::uint64_t(1) << 40;

    FSFile(std::string deviceId, VolumePath path, std::uint64_t size, std::int64_t modifyTime);

    int fuse_getattr(const char* path, struct stat* stbuf) override;
    // O_TRUNC empties the stored file.
    int fuse_open(const char* path, int flags) override;
    int fuse_read(const char* path, char* buffer, std::size_t size, off_t offset) override;
    int fuse_write(const char* path, const char* data, std::size_t size, off_t offset) override;
    int fuse_truncate(const char* path, off_t size) override;
    int fuse_flush(const char* path) override;
    int fuse_release(const char* path) override;
    // Commits what was written; its result says whether the service holds it.
    int fuse_fsync(const char* path) override;
    // The modify time goes to the service; the access time is not kept.
    int fuse_utimens(const char* path, const struct timespec times[2]) override;
    // Commits a pending transaction, then deletes the node.
    void eraseModel() override;
    int updateCacheImpl() override;
    int updateMetadata() override;

    // Commits the open transaction (sending kept bytes again after a failed commit); 0 when
    // there is nothing to commit.
    int flushBuffers();
    // Sends the gathered bytes when the first of them came at `gatheredBy` (whole seconds) or
    // before; 0 when there was nothing to send or the file is busy with another call.
    int storeGathered(std::int64_t gatheredBy);
    // The entity tag of the stored file, fetched when none is known; may be empty.
    std::string eTag();
    std::string gettID();
    // Stores what earlier runs of the drive kept of writes they could not finish (see
    // KeptWrites), each in a transaction of its own, and says so in the log; what cannot be
    // stored now is logged as lost, unless the service cannot be reached (tried again at the
    // next start). Runs before the file system serves.
    static void completeUnfinishedWrites();

  protected:
    virtual mode_t permissions() const { return 0666; }

  private:
    // Under the file lock.
    int openTransaction(const std::string& device, std::int64_t startTime);
    int sendChunk(off_t offset, const std::vector<std::uint8_t>& data);
    int resendKept(const std::string& device, std::int64_t startTime);
    // Sends the gathered bytes as one chunk; a failure breaks the transaction.
    int sendGathered();
    // After kept_ was asked to keep something: when it could not, says so once and keeps
    // nothing more.
    void keptOrSaid(bool kept);
    void setETag(std::string eTag);
    // After a commit: the stored file is given its last write's time where that is not the
    // transaction's. Always 0: the bytes are stored whatever the date.
    int dateByLastWrite();

    std::string cachedETag_;  // under the node lock
    std::mutex fileLock_;
    // Under the file lock:
    std::string tID_;
    std::int64_t transactionTime_ = 0;  // the date the open transaction gives the file
    std::int64_t lastWrite_ = 0;        // the last write's time, until it is committed
    bool broken_ = false;
    KeptWrites kept_;
    bool keptComplete_ = true;
    std::chrono::steady_clock::time_point nextChunk_{};
    off_t gatheredAt_ = 0;
    std::vector<std::uint8_t> gathered_;
    std::int64_t gatheredSince_ = 0;
};
