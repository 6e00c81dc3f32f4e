#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/FileContent.h"
#include "agent/backup/STVOperationManagerDBAccessor.h"
#include "agent/backup/UploadRecord.h"
#include "agent/client/STVSOAPRequest.h"
#include "agent/database/JournalNotices.h"
#include "common/VolumePath.h"
#include "connector/STVError.h"
#include "platform/Scheduler.h"

class STVClient;
class STVRsyncInfoModel;
class STVService;

// Its own text: a service error with code 0 must never read as "this row is obsolete".
inline constexpr const char* kSTVEventErrorDomain = "kSTVEventErrorDomain";
inline constexpr const char* kSTVUploadErrorDomain = "com.stovari";
inline constexpr std::int64_t kSTVUploadFileChangedCode = 0x63686E64;  // 'chnd'
inline constexpr std::int64_t kSTVUploadStalledCode = 0x7374616C;      // 'stal'
// A read of the file took longer than the read limit, or its file system still holds one.
inline constexpr std::int64_t kSTVUploadReadHeldCode = 0x68656C64;  // 'held'

// Uploads the current content of one local file and reports exactly one outcome, through
// onSuccess or onError.
//
//   start ─ date, size ─ signature ─┬─ "FileNotFound", ≤ 5,120 bytes ─ writeFile ─────────┐
//                                   ├─ "FileNotFound" ─ FILE ─┐                            │
//                                   └─ signature ─ delta ─ RSYNC ─┴─ create or resume ─ chunks ─
//                                   commit ─ done
//
// Content the service holds already (its MD5 is the one set with setHeldContentMD5) is not sent
// again: start sends only the file's modification date (setFileModifyTime), and goes on to the
// signature as above only when the service refuses the date.
//
// Chunks are sized by the bandwidth limiter and paced by the processing time the service
// answers; the transaction id and the confirmed offset are kept in the device database with
// the type, the file's size, modification and change times, its inode and the service copy's
// eTag, and a later upload of the same content resumes there: a file rewritten with its size and
// modification date put back has another change time, and is sent anew. Before each chunk the
// upload checks it is still wanted (file unchanged; its journal row not removed and no newer
// "Changed" row of the file written, as the journal's writers told it through its row watch,
// without a question to the database) and follows a file the table says moved; a small file
// read while it changed is not sent. A file still being written at start (changed in the last
// 5 s) is sent as a private copy of one version of it, made at start: neither its changes nor
// newer "Changed" rows stop that upload, and what is sent is never a mix of two versions.
//
// The service's processing time is waited for kLongestServiceWait (the request time-out) at
// most: a longer time asked is logged (WARN, once an upload) and is no progress. A transaction
// that has taken no chunk for the stall limit, counting only the waits it should have had, is
// given up for now with a 'stal' failure and its resume state kept, so that the files behind it
// go first.
//
// Where an upload stands is one record (UploadRecord), owned by the scheduler's thread (the main
// run loop): every reply and every later step runs there, where waits are timers. No call on the
// file is made on that thread: each look at it, open, read of a chunk and the delta is a job on a
// spare thread, handed what it needs and bounded by the read limit (BoundedRead), whose answer
// comes back to the record as a message. A job that takes longer than the limit rests the upload
// with a 'held' failure (and a WARN naming the file); the files behind it go on.
//
// Threads: readFile, and start without a reading, on any thread but the main run loop's; start
// with a reading on any thread (the upload goes on on the scheduler's thread); cancelOperation
// from any thread: afterwards nothing is sent and no outcome is reported. The place and the
// progress are published for other threads; content, contentMD5 and stillAsSent on the
// scheduler's thread once the upload has reported. Made by make_shared: call-backs and jobs hold
// it weakly.
class STVRsyncUpdateTransaction : public std::enable_shared_from_this<STVRsyncUpdateTransaction> {
  public:
    using Clock = platform::Scheduler::Clock;
    using OnSuccess = std::function<void()>;
    using OnError = std::function<void(const STVError&)>;

    static constexpr std::uint64_t kSmallFileSize = 5120;
    // "TransactionLocked" is retried every second for this long, then it is an ordinary failure.
    static constexpr std::chrono::minutes kLockedRetryLimit{10};
    // The longest wait for the service between chunks.
    static constexpr std::chrono::milliseconds kLongestServiceWait{
        std::chrono::duration_cast<std::chrono::milliseconds>(STVSOAPRequest::kRequestTimeout)};
    // A transaction without progress for this long is given up for now. The agent's uploads
    // take another limit from the preference kStallLimitKey (in seconds), for tests.
    static constexpr std::chrono::minutes kStallLimit{15};
    static constexpr const char* kStallLimitKey = "UploadStallLimit";

    // The request service and the scheduler of the replies' thread; the agent's by default (with
    // the stall limit of the agent's preferences).
    STVRsyncUpdateTransaction();
    STVRsyncUpdateTransaction(STVService& service, std::shared_ptr<platform::Scheduler> scheduler);
    ~STVRsyncUpdateTransaction();
    STVRsyncUpdateTransaction(const STVRsyncUpdateTransaction&) = delete;
    STVRsyncUpdateTransaction& operator=(const STVRsyncUpdateTransaction&) = delete;

    void setClient(std::shared_ptr<STVClient> client);
    std::shared_ptr<STVClient> client() const;
    void setDeviceId(std::string deviceId);
    std::string deviceId() const;
    // The file: its path on the volume mounted as `volume`. An upload follows the file when its
    // row says it moved, and both paths below follow with it.
    void setPlace(MountedVolume volume, VolumePath path);
    MountedVolume volume() const;
    // The file's local path; empty without a place.
    std::string fsPath() const;
    // The file's path on the volume, as the service names it; empty without a place.
    std::string dbPath() const;
    void setFileID(std::string fileID);
    void setEventID(std::string eventID);
    void setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor);
    // What the journal's writers tell of the upload's row: before each chunk the upload stops
    // when the row was removed or a newer "Changed" row of its file was written (see the checks
    // below). None: nothing stops it so. Set before start.
    void setRowWatch(std::shared_ptr<const JournalNotices::Watch> watch);
    // The MD5 of the content the service holds for the file, as its row recorded at the last
    // upload; none when that is not known. Set before start.
    void setHeldContentMD5(std::optional<std::string> md5);
    // None installs a call-back that does nothing.
    void setOnSuccess(OnSuccess onSuccess);
    void setOnError(OnError onError);

    // What an upload reads of its file before it asks the service anything: the file as it is
    // (none when it is missing or no regular file), whether it could be opened for reading (it is
    // closed again where it was read: a close may wait for its file system too), a private copy
    // of one version of a file still being written, the checksum of what goes, and a small
    // file's bytes. The checksum and the bytes are of one version: none when the file changed
    // while they were read.
    struct FileReading {
        std::optional<FileContent> facts;
        bool opened = false;
        platform::FileDescriptor copy;
        std::optional<std::string> md5;
        std::optional<std::vector<std::uint8_t>> smallContent;
        // Nothing at all is at the path (no facts, or the file could not be opened).
        bool gone = false;
    };
    // Reads it, every read bounded: none when one took longer than the read limit. Any thread
    // but the main run loop's.
    std::optional<FileReading> readFile() const;
    // Reads it without a bound, calling `progressed` after each read: for a caller that bounds
    // its work itself.
    static FileReading readFileAt(const std::string& path, const std::function<void()>& progressed);
    // The same for a file just looked at (`looked`: what FileContent::of or lookAt found).
    static FileReading readLookedAt(const std::string& path, std::optional<FileContent> looked,
                                    const std::function<void()>& progressed);
    // Starts with what readFile() read (none: a read stalled, and the upload fails 'held').
    void start(std::optional<FileReading> reading);
    // Reads the file first, on the caller's thread.
    void start() { start(readFile()); }
    void cancelOperation();
    // The 'held' failure of a read of the file that took longer than the read limit
    // (BoundedRead), or that its file system still holds.
    static STVError readStalled(const std::string& path);
    void setLockedRetryLimit(platform::Scheduler::Duration limit) { lockedRetryLimit_ = limit; }
    void setStallLimit(platform::Scheduler::Duration limit) { stallLimit_ = limit; }

    std::uint64_t bytesLoaded() const;
    int percentUploaded() const;
    bool synchronized() const;
    // The file's size taken at start.
    std::optional<std::uint64_t> fileSize() const;
    // The file as it was at start, none before; its modification date.
    std::optional<FileContent> content() const { return record_.content; }
    std::optional<FileDate::Date> fileModificationDate() const;
    // The MD5 of the file's content as it was at start, none when it could not be read whole.
    std::optional<std::string> contentMD5() const { return record_.contentMD5; }
    // Whether the file, looked at once the service took it, was still the content sent.
    bool stillAsSent() const { return stillAsSent_; }

  private:
    using Type = UploadRecord::Type;
    using Stage = UploadRecord::Stage;
    struct ChunkLook;
    struct DeltaMade;
    struct SmallFile;

    void begin(FileReading reading);
    void sendModificationDate();
    void requestSignature();
    void signatureArrived(const STVRsyncInfoModel& info);
    void deltaMade(DeltaMade made, const std::optional<std::string>& eTag);
    void signatureFailed(const STVError& error);
    void uploadFileOfType(Type type);
    void uploadSmallFile();
    void sendSmallFile(SmallFile small);
    void uploadBigFileOfType(Type type);
    bool restoreTransaction(Type type);
    void createTransaction(Type type);
    // The checks before each chunk, then a job that looks at the file and reads the chunk.
    void sendNextChunk();
    void lookForNextChunk();
    void chunkLooked(ChunkLook look);
    void stopsForStalledRead();
    void chunkSent(std::uint64_t bytes, std::int64_t processingTime);
    // The wait before the next chunk for the processing time the service answered; marks the
    // progress the answer brings.
    platform::Scheduler::Duration waitAfterChunk(std::int64_t processingTime);
    // Gives the transaction up for now (a 'stal' failure) when it made no progress for the
    // stall limit.
    bool stopsForStall();
    void chunkFailed(const STVError& error);
    void commit();
    // The service took the file: a last look at it (is it still what was sent?), then success.
    void conclude();
    // Stops the upload (a 'chnd' failure) when the file changed since start.
    bool stopsForChange(bool changed);
    // Runs `work` (handed the progress call) on a spare thread within the read limit, in the
    // stage `stage`; its answer (none past the limit) goes to `then` on the scheduler's thread
    // while the upload runs.
    template <typename Work, typename Then>
    void onFile(Stage stage, std::string reason, Work work, Then then);
    // Publishes the record's place for the other threads.
    void publishPlace();
    void saveTransactionState();
    void removeTransactionState();
    // `routine`: nothing for the user to look at (the file went away; its move or deletion
    // follows in the journal).
    void raiseError(const STVError& error, bool routine = false);
    // `gone`: nothing at all is at the file's path any more (found by the job that found it
    // missing).
    void raiseErrorWithDescription(const std::string& description, bool gone = false);
    void raiseSuccess();
    // Hands the error to the owner without a log line and keeps the resume state.
    void reportError(const STVError& error);
    void removeDelta();
    // Runs `step` on the scheduler's thread after `delay`, unless the upload is gone or cancelled.
    void later(platform::Scheduler::Duration delay, void (STVRsyncUpdateTransaction::*step)());
    // Issues a request while the upload runs; `issue` answers its id.
    template <typename Issue>
    void issue(Issue&& issue);
    void requestEnded();
    // Reply call-backs that end the upload: success with the request's end, or the error handed
    // on as it is (no log line, resume state kept).
    static std::function<void(const std::optional<std::string>&)> finishesOnSuccess(
        std::weak_ptr<STVRsyncUpdateTransaction> weak);
    static OnError reportsOnError(std::weak_ptr<STVRsyncUpdateTransaction> weak);
    bool isRunning() const { return running_.load(); }
    std::shared_ptr<STVOperationManagerDBAccessor> accessor() const;
    STVOperationManagerDBAccessor::Facts facts(Type type) const;
    void enter(Stage stage, std::string reason = {});

    STVService& service_;
    const std::shared_ptr<platform::Scheduler> scheduler_;

    // What the upload is wired to (set before start; the owner may clear the accessor and the
    // call-backs at any time), the place published for other threads, and the request and
    // step on their way, which cancelOperation stops from any thread.
    mutable std::mutex wiring_;
    std::shared_ptr<STVClient> client_;
    std::string deviceId_;
    MountedVolume volume_{"/"};
    std::optional<VolumePath> path_;
    std::string fileID_;
    std::string eventID_;
    std::shared_ptr<STVOperationManagerDBAccessor> dbAccessor_;
    std::shared_ptr<const JournalNotices::Watch> rowWatch_;
    std::optional<std::string> heldContentMD5_;
    OnSuccess onSuccess_;
    OnError onError_;
    std::optional<std::string> serviceOperationId_;
    std::shared_ptr<platform::Scheduler::Task> pendingStep_;
    std::atomic<bool> running_{false};

    // The upload itself: the scheduler's thread only, once start has handed it the reading.
    UploadRecord record_;
    std::shared_ptr<const JournalNotices::Watch> watch_;
    platform::Scheduler::Duration lockedRetryLimit_ = kLockedRetryLimit;
    platform::Scheduler::Duration stallLimit_ = kStallLimit;
    bool stillAsSent_ = false;
    bool begun_ = false;

    // The progress, read from any thread: the confirmed offset, of the chunk on its way the bytes
    // whose message has gone out (the progress follows a large chunk while it travels, not only
    // once it is answered), the size at start, whether the file was where the last job looked.
    std::atomic<std::uint64_t> currentChunkOffset_{0};
    std::atomic<std::uint64_t> chunkBytesSent_{0};
    std::atomic<std::int64_t> fileSize_{-1};  // -1: not known
    std::atomic<bool> fileThere_{true};
    std::atomic<bool> synchronized_{false};
};
