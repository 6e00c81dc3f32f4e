#include "agent/backup/STVBackupOperation.h"

#include <chrono>

#include "agent/backup/FileContent.h"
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
void STVBackupOperation::setFsPath(std::string fsPath) {
    if (isNew()) transaction_->setFsPath(std::move(fsPath));
}
void STVBackupOperation::setDbPath(std::string dbPath) {
    if (isNew()) transaction_->setDbPath(std::move(dbPath));
}

void STVBackupOperation::setDbAccessor(std::shared_ptr<STVOperationManagerDBAccessor> accessor) {
    if (accessor == dbAccessor()) return;
    STVOperation::setDbAccessor(accessor);
    transaction_->setDbAccessor(std::move(accessor));
}

void STVBackupOperation::operationMain() {
    STVOperation::operationMain();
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
    transaction_->start();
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
    // checksum is taken only while the file still is that content.
    std::optional<FileContent> uploaded;
    if (auto size = transaction_->fileSize(); size && transaction_->fileModificationDate())
        uploaded = FileContent{*size, *transaction_->fileModificationDate()};
    std::optional<std::string> md5;
    if (uploaded && FileContent::of(fsPath()) == uploaded) {
        md5 = platform::files::md5OfFile(fsPath());
        if (FileContent::of(fsPath()) != uploaded) md5.reset();
    }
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
