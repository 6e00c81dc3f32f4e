#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/backup/STVOperation.h"
#include "agent/backup/STVRsyncUpdateTransaction.h"
#include "agent/database/STVFileUpdateInformationSource.h"

class STVClient;

// The "Backup" of one file: runs one upload transaction and, once it succeeded, describes the
// uploaded content for the file's row (checksum, size, modification date, time of the upload).
// A file whose size, modification date and checksum are those its row recorded at the last
// successful upload (the row is still synchronized) is on the service already: the operation
// succeeds without a request. A file whose checksum alone is the row's (touched, or copied with
// its date kept) has its bytes at the service: the upload sends only its modification date.
// A 'chnd' failure (the file changed during the upload) cancels the operation, so the journal
// event stays for a later attempt. The transaction's call-backs are cleared at the first
// outcome, so a late report changes nothing.
//
// What the operation begins with, the file's checks and reads, is one job bounded by the read
// limit, so that a file system that does not answer holds up this file only (a 'held' failure),
// never the queue: prepare() hands it to a spare thread while the operation before this one
// runs, and its answer is kept for the start (nobody waits for it); operationMain waits for one
// on its way, and makes one when there is none fresh.
//
// Threads: prepare on the thread that queued the operation or on which the one before it ended,
// the job and its answer on a spare thread; operationMain on the queue's thread, or (once
// takePrepared) on the thread on which the operation before it ended; the outcome on the main
// thread; cancel on any thread. Made by make_shared: the jobs' answers hold it weakly.
class STVBackupOperation : public STVOperation, public STVFileUpdateInformationSource {
  public:
    STVBackupOperation();
    explicit STVBackupOperation(std::shared_ptr<STVRsyncUpdateTransaction> transaction);
    ~STVBackupOperation() override;

    std::shared_ptr<STVClient> client() const { return transaction_->client(); }
    std::string deviceId() const { return transaction_->deviceId(); }
    // The file's place is the upload's, which follows the file when it moves: the paths below
    // are always where the upload finds and sends the file.
    std::string fullLocalFilePath() const override { return fsPath(); }
    std::string fsPath() const { return transaction_->fsPath(); }
    std::string dbPath() const { return transaction_->dbPath(); }
    // Taken only while the operation is new.
    void setClient(std::shared_ptr<STVClient> client);
    void setDeviceId(std::string deviceId);
    void setPlace(MountedVolume volume, VolumePath path);
    void setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor) override;
    // What the journal's writers tell of the row the operation was made for (see
    // STVRsyncUpdateTransaction::setRowWatch).
    void setRowWatch(std::shared_ptr<const JournalNotices::Watch> watch);
    // What the file's row holds: the checksum of the content uploaded last, the size and
    // modification date the row knows, and the time of the last successful upload, which the
    // row loses whenever the size or date it knows change after that upload.
    void setStoredContent(std::optional<std::string> md5, std::uint64_t size,
                          std::optional<SQLiteDate> modified,
                          std::optional<SQLiteDate> synchronized);

    std::uint64_t bytesLoaded() const override { return transaction_->bytesLoaded(); }
    int percentUploaded() const override { return transaction_->percentUploaded(); }
    bool operationCausesBackup() const override { return true; }
    void prepare(std::function<void()> whenMade) override;
    bool takePrepared() override;
    // How long what prepare() made stays fresh.
    static constexpr std::chrono::seconds kPreparedFreshFor{1};

    // Fills the information below from the file as the upload found it.
    void generateUpdateInformation();
    std::optional<std::string> fileMD5() const override;
    std::optional<SQLiteDate> fileModificationDate() const override;
    std::uint64_t fileSize() const override;
    std::optional<SQLiteDate> fileChangeDate() const override;
    std::optional<std::uint64_t> fileInode() const override;
    std::optional<SQLiteDate> synchronized() const override;
    void setSynchronized(std::optional<SQLiteDate> date) override;

  protected:
    void operationMain() override;
    void cancelOperation() override;

  private:
    // What the file's row holds (see setStoredContent).
    struct Stored {
        std::optional<std::string> md5;
        std::uint64_t size = 0;
        std::optional<SQLiteDate> modified;
        bool synchronized = false;
    };
    // The content the row describes, found on the disk unchanged.
    struct Uploaded {
        std::string md5;
        std::uint64_t size = 0;
        SQLiteDate modified;
        SQLiteDate changed;
        std::uint64_t inode = 0;
    };
    // What the upload begins with: the checks of the file, and what the transaction reads of it.
    struct Prepared {
        std::chrono::steady_clock::time_point madeAt;
        // A look or read took longer than the read limit.
        bool held = false;
        bool onAnotherFileSystem = false;
        std::optional<Uploaded> uploadedAlready;
        std::optional<STVRsyncUpdateTransaction::FileReading> reading;
    };
    // Keeps what the job of prepare() made (nothing: a look or read took longer than the limit).
    void preparationMade(std::optional<Prepared> made);
    // What a preparation made, once the one on its way (if any) is made: when it is fresh or
    // taken, or with `justMade`, whatever its age.
    std::optional<Prepared> waitForPrepared(bool justMade);
    bool isPreparedFreshLocked() const;
    void transactionSucceeded();
    void transactionFailed(const STVError& error);
    void detachTransaction();
    // The file as its row says it was uploaded, when it is (`before`: the file as just looked
    // at); reads it whole.
    static std::optional<Uploaded> isUploadedAlready(const std::string& path, const Stored& stored,
                                                     const std::optional<FileContent>& before,
                                                     const std::function<void()>& progressed);

    const std::shared_ptr<STVRsyncUpdateTransaction> transaction_;
    mutable std::mutex mutex_;  // the information below
    std::optional<std::string> fileMD5_;
    std::optional<SQLiteDate> fileModificationDate_;
    std::uint64_t fileSize_ = 0;
    std::optional<SQLiteDate> fileChangeDate_;
    std::optional<std::uint64_t> fileInode_;
    std::optional<SQLiteDate> synchronized_;
    Stored stored_;
    std::optional<Prepared> prepared_;
    bool preparing_ = false;  // a preparation is on its way
    std::condition_variable preparedMade_;
    bool preparedTaken_ = false;
};
