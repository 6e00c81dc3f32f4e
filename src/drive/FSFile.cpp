/*
 * Serves reads, writes and size changes of one stored file. fuse_write gathers adjacent bytes;
 * sendGathered sends them as a chunk of the open transaction, opening one if tID_ is empty, and
 * then puts them into kept_; flushBuffers commits and empties kept_. After a failed commit a
 * complete kept_ stays, and the next chunk or flush plays it into a new transaction (resendKept).
 * That whole path runs under fileLock_, which the private senders expect to be held; lock_ guards
 * the cached tag. completeUnfinishedWrites puts what an earlier run left through the same commit.
 */
#include "drive/FSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstring>

#include "common/STVLogger.h"
#include "drive/DriveLog.h"
#include "drive/RemoteCall.h"

namespace {

using Client = std::shared_ptr<STVClient>;
using Text = std::optional<std::string>;

// Sends a request again after a failure until `attempts` failures; "TransactionLocked" is not
// counted but waits a second first, and gives up after FSFile::kLockedRetries of them. Nothing
// is sent again once the call's time has run out.
template <typename T, typename Send>
RemoteReply<T> retried(int attempts, Send send) {
    // The two counts are separate. With 7 attempts the seventh ordinary failure is returned;
    // "TransactionLocked" is slept on 30 times and returned at the 31st, whatever `attempts` is.
    int failures = 0;
    int locked = 0;
    for (;;) {
        RemoteReply<T> reply = nodeRequest<T>(send);
        if (reply.succeeded() || FSObject::isTimeout(reply.error)) return reply;
        if (FSObject::faultText(reply.error) == "TransactionLocked") {
            if (++locked > FSFile::kLockedRetries) return reply;
            FSObject::environment().sleep(CallDeadline::pauseWithin(FSFile::kLockedBackOff));
            continue;
        }
        if (++failures >= attempts) return reply;
    }
}

int failureOf(const STVError& error) {
    // A file held by a transaction for too long is an I/O failure, not a lost connection.
    if (FSObject::faultText(error) == "TransactionLocked") return -EIO;
    return FSObject::resultFor(error, -EIO);
}

std::int64_t wholeSeconds(const std::optional<STVFileInfoModel::Date>& date) {
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

}  // namespace

FSFile::FSFile(std::string deviceId, VolumePath path, std::uint64_t size, std::int64_t modifyTime)
    : FSObject(std::move(deviceId), std::move(path), size, modifyTime) {}

int FSFile::fuse_getattr(const char*, struct stat* stbuf) {
    fillFileAttrs(stbuf, permissions());
    return 0;
}

int FSFile::fuse_open(const char* path, int flags) {
    if (!(flags & O_TRUNC)) return 0;
    // Nothing to cut from a file that holds nothing, as one just made.
    if (getSize() == 0) return 0;
    return fuse_truncate(path, 0);
}
int FSFile::fuse_utimens(const char*, const struct timespec times[2]) {
    // What is written is committed first: a later commit would date the file again.
    if (int result = flushBuffers()) return result;
    return setModifyTime(times ? times[1] : timespec{0, UTIME_NOW});
}
int FSFile::fuse_flush(const char*) {
    return flushBuffers();
}
int FSFile::fuse_fsync(const char*) {
    return flushBuffers();
}
int FSFile::fuse_release(const char*) {
    return flushBuffers();
}

void FSFile::eraseModel() {
    {
        // Dropped in the course of another call, whose time must not cut this commit short.
        CallDeadline deadline(environment().callLimit, true);
        flushBuffers();
    }
    delete this;
}

void FSFile::setETag(std::string eTag) {
    std::lock_guard<std::mutex> guard(lock_);
    cachedETag_ = std::move(eTag);
}

std::string FSFile::eTag() {
    {
        // The inner scope lets go of the lock before the refresh, because setETag takes it again.
        // The tag may still be empty afterwards, as when the request failed.
        std::lock_guard<std::mutex> guard(lock_);
        if (!cachedETag_.empty()) return cachedETag_;
    }
    updateCache();
    std::lock_guard<std::mutex> guard(lock_);
    return cachedETag_;
}

std::string FSFile::gettID() {
    std::lock_guard<std::mutex> guard(fileLock_);
    return tID_;
}

int FSFile::updateCacheImpl() {
    std::string device = deviceId();
    auto reply =
        nodeRequest<STVFileInfoModel>([&](STVService& service, Client client, auto ok, auto fail) {
            return service.getFileInfoWithClient(client, ok, fail, device, path().text());
        });
    if (!reply.succeeded()) {
        setETag("");
        setLastModifyTime(0);
        return errorCodeFromError(reply.error);
    }
    setETag(reply.value->eTag().value_or(""));
    setSize(reply.value->fileSize());
    setLastModifyTime(wholeSeconds(reply.value->fileModifyTime()));
    return 0;
}

int FSFile::updateMetadata() {
    return updateCacheImpl();
}

int FSFile::fuse_read(const char*, char* buffer, std::size_t size, off_t offset) {
    std::uint64_t fileSize = getSize();
    std::uint64_t start = static_cast<std::uint64_t>(offset);
    std::uint64_t length = size;
    // A range that runs past the end is cut to the file: 200 bytes asked for at 900 of a 1000-byte
    // file become 100. At or beyond the end the answer is 0, end of file, without a request.
    if (offset < 0 || start >= fileSize)
        length = 0;
    else if (start + length > fileSize)
        length = fileSize - start;
    if (length == 0) return 0;
    // The read is answered from the stored file, so bytes still gathered or in an open transaction
    // have to be committed first to be read back.
    flushBuffers();
    std::string device = deviceId();
    auto reply = retried<STVFileModel>(
        kAttempts, [&](STVService& service, Client client, auto ok, auto fail) {
            return service.readFileWithClient(client, ok, fail, device, path().text(),
                                              static_cast<std::int64_t>(start),
                                              static_cast<std::int64_t>(length));
        });
    if (!reply.succeeded()) return failureOf(reply.error);
    const auto& data = reply.value->data();
    if (!data) return -EIO;
    std::size_t count = std::min<std::size_t>(data->size(), length);
    std::memcpy(buffer, data->data(), count);
    return static_cast<int>(count);
}

int FSFile::openTransaction(const std::string& device, std::int64_t startTime) {
    auto reply = nodeRequest<Text>([&](STVService& service, Client client, auto ok, auto fail) {
        return service.createTransaction(client, ok, fail, device, path().text(),
                                         FileDate::Date(std::chrono::seconds(startTime)), "SPARSE",
                                         std::nullopt);
    });
    if (!reply.succeeded()) return failureOf(reply.error);
    // An empty id cannot be accepted: everywhere else an empty tID_ means that no transaction is
    // open.
    if (!*reply.value || (*reply.value)->empty()) return -EIO;
    tID_ = **reply.value;
    transactionTime_ = startTime;
    // Recorded before any chunk goes, so that a drive that ends now leaves no transaction
    // behind that its next start does not know of.
    if (keptComplete_) keptOrSaid(kept_.setTransaction(device, path().text(), tID_));
    return 0;
}

void FSFile::keptOrSaid(bool kept) {
    if (kept) return;
    keptComplete_ = false;
    driveLog(STVLogLevelWarn, "The bytes written to " + path().text() +
                                  " cannot be kept; a failed commit cannot be repeated");
}

int FSFile::sendChunk(off_t offset, const std::vector<std::uint8_t>& data) {
    // The pause asked for by the service is served before the next chunk, not after the one that
    // caused it, so the last chunk before a commit costs no wait. Rounding up keeps the sleep from
    // being too short.
    auto left = nextChunk_ - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero())
        environment().sleep(std::chrono::ceil<std::chrono::milliseconds>(left));
    auto reply = retried<std::int64_t>(
        kAttempts, [&](STVService& service, Client client, auto ok, auto fail) {
            return service.writeTransaction(client, ok, fail, tID_, offset, data);
        });
    if (!reply.succeeded()) return failureOf(reply.error);
    // A pause of 5000 ms is cut to kLongestPause, 2000 ms, and a negative one becomes 0.
    auto pause = std::clamp(std::chrono::milliseconds(*reply.value), std::chrono::milliseconds(0),
                            kLongestPause);
    nextChunk_ = std::chrono::steady_clock::now() + pause;
    return 0;
}

int FSFile::resendKept(const std::string& device, std::int64_t startTime) {
    if (int result = openTransaction(device, startTime)) return result;
    int result = kept_.forEachPiece(
        kLargestChunk, [&](off_t offset, const auto& piece) { return sendChunk(offset, piece); });
    // A transaction that holds only part of the kept bytes must not be committed, and an empty
    // tID_ rules that out. When flushBuffers was the caller, kept_ is still there for the next
    // flush to start over with.
    if (result != 0) tID_.clear();
    return result;
}

int FSFile::fuse_write(const char*, const char* data, std::size_t size, off_t offset) {
    if (offset < 0) return -EINVAL;
    if (static_cast<std::uint64_t>(offset) + size > kLargestFile) return -EFBIG;
    std::lock_guard<std::mutex> file(fileLock_);
    if (broken_) return -EIO;
    std::int64_t time = now();
    // A write joins the gathered bytes only where they end and only if the sum fits a chunk. With
    // 4096 bytes gathered at 0, a write at 4096 joins; one at 8192 sends them first and starts a
    // new gathering there.
    const bool follows = !gathered_.empty() &&
                         offset == gatheredAt_ + static_cast<off_t>(gathered_.size()) &&
                         gathered_.size() + size <= kLargestChunk;
    if (!follows) {
        // Goes before gatheredAt_ changes, as the old bytes are sent at that offset.
        if (int result = sendGathered()) return result;
        gatheredAt_ = offset;
        gatheredSince_ = time;
    }
    gathered_.insert(gathered_.end(), data, data + size);
    if (gathered_.size() >= kLargestChunk)
        if (int result = sendGathered()) return result;
    growSize(static_cast<std::uint64_t>(offset) + size);
    setLastModifyTime(time);
    lastWrite_ = time;
    return static_cast<int>(size);
}

int FSFile::sendGathered() {
    if (gathered_.empty()) return 0;
    std::string device = deviceId();
    int result = 0;
    // No open transaction but kept bytes means that an earlier commit failed. Those bytes go into
    // the new transaction first, or committing this chunk would store the file without them.
    if (tID_.empty())
        result = kept_.empty() ? openTransaction(device, now()) : resendKept(device, now());
    if (result == 0) result = sendChunk(gatheredAt_, gathered_);
    if (result != 0) {
        // Bytes the program was told were written are lost: the transaction would have a hole,
        // and is never committed, not even by the next start of the drive.
        broken_ = true;
        kept_.clear();
        gathered_.clear();
        driveLog(STVLogLevelError, "Writing " + path().text() + " failed (" +
                                       std::to_string(result) +
                                       "); the file keeps its stored contents");
        return result;
    }
    // Kept only after it was sent: resendKept above plays back all of kept_, and this chunk would
    // otherwise go twice.
    if (keptComplete_)
        keptOrSaid(kept_.keep(device, path().text(), gatheredAt_,
                              reinterpret_cast<const char*>(gathered_.data()), gathered_.size()));
    gathered_.clear();
    return 0;
}

int FSFile::storeGathered(std::int64_t gatheredBy) {
    // A file busy with a call of its own is left for the next pass: that call may wait for the
    // service for a long time, and the other files' bytes must not wait behind it.
    std::unique_lock<std::mutex> file(fileLock_, std::try_to_lock);
    // Bytes first gathered at 100 go once `gatheredBy` is 100 or more. A failed send is remembered
    // in broken_, so the next write or flush answers -EIO even if this result is ignored.
    if (!file || gathered_.empty() || gatheredSince_ > gatheredBy) return 0;
    return sendGathered();
}

int FSFile::flushBuffers() {
    std::lock_guard<std::mutex> file(fileLock_);
    // The result can be dropped because a failure sets broken_, tested next. The flag may also
    // stem from an earlier write or a storeGathered pass.
    sendGathered();
    if (broken_) {
        // The error is reported once, then the file starts afresh: no transaction, nothing kept,
        // and new writes accepted.
        tID_.clear();
        lastWrite_ = 0;
        kept_.clear();
        keptComplete_ = true;
        broken_ = false;
        driveLog(STVLogLevelError, "The changes to " + path().text() +
                                       " were not stored: a part of them could not be sent");
        return -EIO;
    }
    if (tID_.empty()) {
        if (kept_.empty()) return 0;
        if (int result = resendKept(deviceId(), now())) return result;
    }
    auto reply = retried<Text>(1, [&](STVService& service, Client client, auto ok, auto fail) {
        return service.commitTransaction(client, ok, fail, tID_);
    });
    // Dropped whether or not the commit went through: a later flush must not commit the same
    // transaction again, and the empty id is what makes it send the kept bytes in a new one.
    tID_.clear();
    if (!reply.succeeded()) {
        int result = failureOf(reply.error);
        driveLog(
            STVLogLevelError,
            "Storing " + path().text() + " failed (" + std::to_string(result) +
                (keptComplete_ && !kept_.empty() ? "); it is sent again at the next flush" : ")"));
        // Sent again, an incomplete set of bytes would leave a hole in the file, so it is given
        // up.
        if (!keptComplete_) kept_.clear();
        keptComplete_ = true;
        return result;
    }
    kept_.clear();
    keptComplete_ = true;
    setETag(reply.value->value_or(""));
    return dateByLastWrite();
}

int FSFile::dateByLastWrite() {
    // Taken and reset in one step, so that one write dates the file once. For a transaction opened
    // at 100, a last write at 107 sets the date to 107, while one at 100 needs no request. A
    // failed commit does not get here, so its resend at 120 still dates the file 107.
    const std::int64_t written = std::exchange(lastWrite_, 0);
    if (written == 0 || written == transactionTime_) return 0;
    // The bytes are stored: a date that cannot be set is no failure of the write.
    if (int result = setModifyTime({static_cast<time_t>(written), 0}))
        driveLog(STVLogLevelWarn, "Stored " + path().text() +
                                      ", but dated when its first bytes were sent: its last "
                                      "write's time could not be set (" +
                                      std::to_string(result) + ")");
    return 0;
}

void FSFile::completeUnfinishedWrites() {
    for (const std::string& record : KeptWrites::leftBehind()) {
        CallDeadline deadline(environment().callLimit);
        KeptWrites left;
        // A path written by an older run is read loosely rather than lost.
        const auto path = left.adopt(record) ? VolumePath::parseLoosely(left.path()) : std::nullopt;
        if (!path) {
            driveLog(STVLogLevelError,
                     "An unfinished write kept by an earlier run of the drive cannot be read: "
                     "what it held is lost (" +
                         record + ")");
            continue;
        }
        FSFile file(left.deviceId(), *path, 0, now());
        // The transaction the bytes went into holds them: committing it stores them and ends
        // it. One the service no longer knows is replaced by a new one with the kept bytes.
        file.tID_ = left.transactionId();
        file.kept_ = std::move(left);
        const std::string what = "The drive ended before the " + std::to_string(file.kept_.size()) +
                                 " bytes written to " + file.path().text() + " were stored";
        int result = file.flushBuffers();
        // The first flush commits the adopted transaction. If the service refuses it, tID_ is
        // empty by now and this flush sends the kept bytes in a new one. With nothing kept it is
        // not tried: flushBuffers would answer 0, and the loss would be logged as stored.
        if (result != 0 && !unanswered(result) && !file.kept_.empty()) result = file.flushBuffers();
        if (result == 0) {
            driveLog(STVLogLevelWarn, what + "; they are stored now");
        } else if (unanswered(result)) {
            driveLog(STVLogLevelWarn, what + "; the service cannot be reached (" +
                                          std::to_string(result) +
                                          "), they are tried again at the next start");
            // Skips the clear() below, so that the kept bytes are there for the next start.
            continue;
        } else {
            driveLog(STVLogLevelError, what + ", and storing them now failed (" +
                                           std::to_string(result) +
                                           "): the service keeps what it held before");
        }
        file.kept_.clear();
    }
}

int FSFile::fuse_truncate(const char*, off_t size) {
    if (size < 0) return -EINVAL;
    if (static_cast<std::uint64_t>(size) > kLargestFile) return -EFBIG;
    // Pending writes are stored first; committed after the cut, they could make the file longer
    // again.
    if (int result = flushBuffers()) return result;
    std::string device = deviceId();
    for (int attempt = 0;; ++attempt) {
        std::string tag = eTag();
        auto reply = nodeRequest<Text>([&](STVService& service, Client client, auto ok, auto fail) {
            return service.setFileSizeWithClient(client, ok, fail, device, path().text(), tag,
                                                 size);
        });
        if (reply.succeeded()) {
            setSize(static_cast<std::uint64_t>(size));
            setETag(reply.value->value_or(""));
            setLastModifyTime(now());
            return 0;
        }
        // The tag known was old (the file changed elsewhere): learn the new one once.
        if (attempt == 0 && faultText(reply.error) == "ETagMismatch") {
            // updateCacheImpl sets the tag that the next round sends. Only a first mismatch gets
            // here; a second is returned as a failure, so the size is sent twice at most.
            setETag("");
            updateCacheImpl();
            continue;
        }
        return failureOf(reply.error);
    }
}
