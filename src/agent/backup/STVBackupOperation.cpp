#include "agent/backup/STVBackupOperation.h"

#include <chrono>

#include "agent/backup/FileContent.h"
#include "agent/watch/OtherFileSystems.h"
#include "agent/workers/BoundedRead.h"
#include "platform/FileFacts.h"

STVBackupOperation::STVBackupOperation()
    : STVBackupOperation(std::make_shared<STVRsyncUpdateTransaction>()) {}

STVBackupOperation::STVBackupOperation(std::shared_ptr<STVRsyncUpdateTransaction> transaction)
    : STVOperation("Backup"), transaction_(std::move(transaction)) {}

STVBackupOperation::~STVBackupOperation() {
    detachTransaction();
}

void STVBackupOperation::setClient(std::shared_ptr<STVClient> client) {
    if (isNew()) transaction_->setClient(std::move(client));
}
void STVBackupOperation::setDeviceId(std::string deviceId) {
    if (isNew()) transaction_->setDeviceId(std::move(deviceId));
}
void STVBackupOperation::setPlace(MountedVolume volume, VolumePath path) {
    if (isNew()) transaction_->setPlace(std::move(volume), std::move(path));
}

void STVBackupOperation::setRowWatch(std::shared_ptr<const JournalNotices::Watch> watch) {
    if (isNew()) transaction_->setRowWatch(std::move(watch));
}

void STVBackupOperation::setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor) {
    if (accessor == dbAccessor()) return;
    STVOperation::setDbAccessor(accessor);
    transaction_->setDbAccessor(std::move(accessor));
}

void STVBackupOperation::setStoredContent(std::optional<std::string> md5, std::uint64_t size,
                                          std::optional<SQLiteDate> modified,
                                          std::optional<SQLiteDate> synchronized) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!isNew()) return;
    stored_.md5 = std::move(md5);
    stored_.size = size;
    stored_.modified = modified;
    stored_.synchronized = synchronized.has_value();
}

void STVBackupOperation::prepare(std::function<void()> whenMade) {
    Stored stored;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stored = stored_;
        preparing_ = true;
    }
    // Every look at the file and every read of it is one bounded job: a file system that does
    // not answer holds up this file only ('held'), never the caller's thread nor the queue.
    const std::string path = fsPath();
    std::weak_ptr<STVOperation> weak = weak_from_this();
    BoundedRead::inBackground(
        path,
        [path, stored, volume = transaction_->volume()](const BoundedRead::Progress& progressed) {
            Prepared prepared;
            // One look at the file tells its facts and the mount that holds it.
            const auto looked = FileContent::lookAt(path);
            // Only the volume's own file system is backed up: a row made before another file
            // system was mounted on the way leads to nothing of the volume's any more, and goes.
            prepared.onAnotherFileSystem =
                other_file_systems::holding(volume, path,
                                            looked.fileSystem
                                                ? std::optional(other_file_systems::Mount{
                                                      *looked.fileSystem, looked.device})
                                                : std::nullopt)
                    .has_value();
            if (prepared.onAnotherFileSystem) return prepared;
            prepared.uploadedAlready = isUploadedAlready(path, stored, looked.content, progressed);
            if (!prepared.uploadedAlready)
                prepared.reading =
                    STVRsyncUpdateTransaction::readLookedAt(path, looked.content, progressed);
            return prepared;
        },
        [weak, whenMade = std::move(whenMade)](std::optional<Prepared> made) {
            if (auto self = std::static_pointer_cast<STVBackupOperation>(weak.lock()))
                self->preparationMade(std::move(made));
            if (whenMade) whenMade();
        });
}

void STVBackupOperation::preparationMade(std::optional<Prepared> made) {
    Prepared prepared = made ? std::move(*made) : Prepared{};
    prepared.held = !made;
    prepared.madeAt = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        prepared_ = std::move(prepared);
        preparing_ = false;
    }
    preparedMade_.notify_all();
}

std::optional<STVBackupOperation::Prepared> STVBackupOperation::waitForPrepared(bool justMade) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The job answers within the read limit, with what it made or with nothing.
    preparedMade_.wait(lock, [this] { return !preparing_; });
    std::optional<Prepared> prepared;
    if (justMade || preparedTaken_ || isPreparedFreshLocked()) prepared = std::move(prepared_);
    prepared_.reset();
    return prepared;
}

std::optional<STVBackupOperation::Uploaded> STVBackupOperation::isUploadedAlready(
    const std::string& path, const Stored& stored, const std::optional<FileContent>& before,
    const BoundedRead::Progress& progressed) {
    // Only an upload writes the row's date and keeps it synchronized: a date the scanner wrote
    // since is one the service has not been told.
    if (!stored.md5 || !stored.modified || !stored.synchronized || !before ||
        before->size != stored.size || before->modified != *stored.modified)
        return std::nullopt;
    const auto digest = platform::files::md5OfFile(path, progressed);
    const auto after = FileContent::of(path);
    if (digest != stored.md5 || !after || !after->sameFileAs(*before) ||
        !after->sameSizeAndDateAs(*before))
        return std::nullopt;
    return Uploaded{*digest, stored.size, *stored.modified, after->changed, after->inode};
}

bool STVBackupOperation::isPreparedFreshLocked() const {
    return prepared_ && std::chrono::steady_clock::now() - prepared_->madeAt < kPreparedFreshFor;
}

bool STVBackupOperation::takePrepared() {
    std::lock_guard<std::mutex> guard(mutex_);
    preparedTaken_ = isPreparedFreshLocked();
    if (!preparedTaken_) prepared_.reset();
    return preparedTaken_;
}

void STVBackupOperation::operationMain() {
    STVOperation::operationMain();
    // Read off the main run loop: taken from prepare() (fresh, or taken while it was), or made
    // now while the queue's thread waits.
    std::optional<Prepared> prepared = waitForPrepared(false);
    if (!prepared) {
        prepare({});
        prepared = waitForPrepared(true);
    }
    if (prepared->held) {
        setFinishedSuccessful(false, STVRsyncUpdateTransaction::readStalled(fsPath()));
        return;
    }
    if (prepared->onAnotherFileSystem) {
        setFinishedSuccessful(false, STVError(kSTVEventErrorDomain, 0));
        return;
    }
    if (const auto& uploaded = prepared->uploadedAlready) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            fileMD5_ = uploaded->md5;
            fileSize_ = uploaded->size;
            fileModificationDate_ = uploaded->modified;
            fileChangeDate_ = uploaded->changed;
            fileInode_ = uploaded->inode;
            synchronized_ = FileDate::now();
        }
        setFinishedSuccessful(true, std::nullopt);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        transaction_->setHeldContentMD5(stored_.md5);
    }
    transaction_->setFileID(fileId());
    transaction_->setEventID(eventId());
    transaction_->setDbAccessor(dbAccessor());
    // The call-backs come on another thread than this one and may be under way while the
    // operation is let go: they hold it weakly and keep it alive while they run.
    std::weak_ptr<STVOperation> weak = weak_from_this();
    transaction_->setOnSuccess([weak] {
        if (auto self = std::static_pointer_cast<STVBackupOperation>(weak.lock()))
            self->transactionSucceeded();
    });
    transaction_->setOnError([weak](const STVError& error) {
        if (auto self = std::static_pointer_cast<STVBackupOperation>(weak.lock()))
            self->transactionFailed(error);
    });
    transaction_->start(std::move(prepared->reading));
}

// The call-backs are cleared before the finish: once finished, the queue may let go of the
// operation at any moment.
void STVBackupOperation::transactionSucceeded() {
    transaction_->setOnSuccess({});
    transaction_->setOnError({});
    generateUpdateInformation();
    setFinishedSuccessful(true, std::nullopt);
}

void STVBackupOperation::transactionFailed(const STVError& error) {
    if (error.code() == kSTVUploadFileChangedCode) {
        cancel();
        return;
    }
    transaction_->setOnSuccess({});
    transaction_->setOnError({});
    setFinishedSuccessful(false, error);
}

void STVBackupOperation::cancelOperation() {
    detachTransaction();
    STVOperation::cancelOperation();
}

void STVBackupOperation::detachTransaction() {
    transaction_->setOnSuccess({});
    transaction_->setOnError({});
    transaction_->setDbAccessor(nullptr);
    transaction_->cancelOperation();
}

void STVBackupOperation::generateUpdateInformation() {
    // The row describes what was uploaded: the size and date taken when the upload began. The
    // checksum, taken then off the main run loop, is given only while the file still is that
    // content (the upload's last look at it).
    const std::optional<FileContent> uploaded = transaction_->content();
    std::optional<std::string> md5;
    if (uploaded && transaction_->stillAsSent()) md5 = transaction_->contentMD5();
    std::lock_guard<std::mutex> guard(mutex_);
    fileMD5_ = md5;
    fileSize_ = uploaded ? uploaded->size : 0;
    fileModificationDate_ = uploaded ? std::optional<SQLiteDate>(uploaded->modified) : std::nullopt;
    fileChangeDate_ = uploaded ? std::optional<SQLiteDate>(uploaded->changed) : std::nullopt;
    fileInode_ = uploaded ? std::optional<std::uint64_t>(uploaded->inode) : std::nullopt;
    if (transaction_->synchronized()) synchronized_ = FileDate::now();
}

std::optional<std::string> STVBackupOperation::fileMD5() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileMD5_;
}
std::optional<SQLiteDate> STVBackupOperation::fileModificationDate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileModificationDate_;
}
std::uint64_t STVBackupOperation::fileSize() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileSize_;
}
std::optional<SQLiteDate> STVBackupOperation::fileChangeDate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileChangeDate_;
}
std::optional<std::uint64_t> STVBackupOperation::fileInode() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileInode_;
}
std::optional<SQLiteDate> STVBackupOperation::synchronized() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return synchronized_;
}
void STVBackupOperation::setSynchronized(std::optional<SQLiteDate> date) {
    std::lock_guard<std::mutex> guard(mutex_);
    synchronized_ = std::move(date);
}
