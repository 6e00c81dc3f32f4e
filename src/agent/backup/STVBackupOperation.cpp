#include "agent/backup/STVBackupOperation.h"

#include <chrono>

#include "agent/backup/BoundedRead.h"
#include "agent/backup/FileContent.h"
#include "agent/watch/OtherFileSystems.h"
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
    storedMD5_ = std::move(md5);
    storedSize_ = size;
    storedModified_ = modified;
    storedSynchronized_ = synchronized;
}

std::optional<bool> STVBackupOperation::isUploadedAlready() {
    std::optional<std::string> md5;
    std::uint64_t size = 0;
    std::optional<SQLiteDate> modified;
    bool synchronized = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        md5 = storedMD5_;
        size = storedSize_;
        modified = storedModified_;
        synchronized = storedSynchronized_.has_value();
    }
    const std::string path = fsPath();
    const auto before = FileContent::of(path);
    // The row keeps dates to 100 ns.
    using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto rowDate = [](std::chrono::system_clock::time_point time) {
        return SQLiteDate(std::chrono::duration_cast<SQLiteDate::duration>(
            std::chrono::floor<Tick>(time.time_since_epoch())));
    };
    // Only an upload writes the row's date and keeps it synchronized: a date the scanner wrote
    // since is one the service has not been told.
    if (!md5 || !modified || !synchronized || !before || before->size != size ||
        rowDate(before->modified) != *modified)
        return false;
    const auto read = BoundedRead::of(path, [path](const BoundedRead::Progress& progressed) {
        return platform::files::md5OfFile(path, progressed);
    });
    if (!read) return std::nullopt;
    const auto& digest = *read;
    const auto after = FileContent::of(path);
    if (digest != md5 || !after || !after->sameFileAs(*before) ||
        !after->sameSizeAndDateAs(*before))
        return false;
    std::lock_guard<std::mutex> guard(mutex_);
    fileMD5_ = digest;
    fileSize_ = size;
    fileModificationDate_ = modified;
    synchronized_ = std::chrono::system_clock::now();
    return true;
}

STVBackupOperation::Prepared STVBackupOperation::makePrepared() {
    Prepared prepared;
    // Only the volume's own file system is backed up: a row made before another file system was
    // mounted on the way leads to nothing of the volume's any more, and goes.
    prepared.onAnotherFileSystem =
        other_file_systems::holding(transaction_->volume(), fsPath()).has_value();
    if (!prepared.onAnotherFileSystem) {
        prepared.uploadedAlready = isUploadedAlready();
        if (prepared.uploadedAlready == false) prepared.reading = transaction_->readFile();
    }
    prepared.madeAt = std::chrono::steady_clock::now();
    return prepared;
}

void STVBackupOperation::prepare() {
    auto prepared = makePrepared();
    std::lock_guard<std::mutex> guard(mutex_);
    prepared_ = std::move(prepared);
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
    // here, on the queue's thread.
    std::optional<Prepared> prepared;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (preparedTaken_ || isPreparedFreshLocked()) prepared = std::move(prepared_);
        prepared_.reset();
    }
    if (!prepared) prepared = makePrepared();
    if (prepared->onAnotherFileSystem) {
        setFinishedSuccessful(false, STVError(kSTVEventErrorDomain, 0));
        return;
    }
    if (!prepared->uploadedAlready) {
        setFinishedSuccessful(false, STVRsyncUpdateTransaction::readStalled());
        return;
    }
    if (*prepared->uploadedAlready) {
        setFinishedSuccessful(true, std::nullopt);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        transaction_->setHeldContentMD5(storedMD5_);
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
    // checksum is given only while the file still is that content.
    const std::optional<FileContent> uploaded = transaction_->content();
    const auto stillUploaded = [&] {
        auto now = FileContent::of(fsPath());
        return uploaded && now && now->sameFileAs(*uploaded) && now->sameSizeAndDateAs(*uploaded);
    };
    // The checksum was taken when the upload began, off the main run loop.
    std::optional<std::string> md5;
    if (stillUploaded()) md5 = transaction_->contentMD5();
    std::lock_guard<std::mutex> guard(mutex_);
    fileMD5_ = md5;
    fileSize_ = uploaded ? uploaded->size : 0;
    fileModificationDate_ = uploaded ? std::optional<SQLiteDate>(uploaded->modified) : std::nullopt;
    if (transaction_->synchronized()) synchronized_ = std::chrono::system_clock::now();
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
std::optional<SQLiteDate> STVBackupOperation::synchronized() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return synchronized_;
}
void STVBackupOperation::setSynchronized(std::optional<SQLiteDate> date) {
    std::lock_guard<std::mutex> guard(mutex_);
    synchronized_ = std::move(date);
}
