#include "agent/backup/STVRsyncUpdateTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "agent/backup/BoundedRead.h"
#include "agent/backup/FileContent.h"
#include "agent/backup/STVRsyncWrapper.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVRsyncInfoModel.h"
#include "agent/client/STVService.h"
#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "platform/FileDescriptor.h"
#include "platform/FileFacts.h"
#include "platform/ReachedPath.h"

namespace {

// Every chunk of every upload is read with this size as its maximum; the limiter's latest
// answer. Used on the main thread only.
std::uint32_t kChunkSize = 65536;

const char* typeText(bool rsync) {
    return rsync ? "RSYNC" : "FILE";
}

std::optional<std::string> serviceDescription(const STVError& error) {
    if (!error.userInfo()) return std::nullopt;
    const auto* text = error.userInfo()->find(kSTVServiceErrorDescriptionKey);
    return text && text->asText() ? std::optional<std::string>(*text->asText()) : std::nullopt;
}

bool isServiceFault(const STVError& error, const char* description) {
    return error.domain() == kSTVServiceErrorDomain && serviceDescription(error) == description;
}

std::string describe(const STVError& error) {
    std::string text =
        "Error Domain=" + error.domain().value_or("") + " Code=" + std::to_string(error.code());
    if (auto description = serviceDescription(error)) text += " \"" + *description + "\"";
    if (error.userInfo()) {
        if (const auto* localized = error.userInfo()->find("NSLocalizedDescription");
            localized && localized->asText())
            text += " \"" + *localized->asText() + "\"";
    }
    return text;
}

STVError uploadError(std::int64_t code, const std::string& description) {
    return STVError(kSTVUploadErrorDomain, code,
                    platform::Value::dictionary({{"NSLocalizedDescription", description}}));
}

bool fileExists(const std::string& path) {
    const platform::ReachedPath reached(path);
    return ::faccessat(reached.folder(), reached.name(), F_OK, 0) == 0;
}

// Nothing at all is at `path` any more (not even a link); a folder that cannot be searched
// does not count.
bool isGone(const std::string& path) {
    struct stat facts {};
    const platform::ReachedPath reached(path);
    return ::fstatat(reached.folder(), reached.name(), &facts, AT_SYMLINK_NOFOLLOW) != 0 &&
           (errno == ENOENT || errno == ENOTDIR);
}

// Exactly `length` bytes at `offset` of an open regular file, or nothing: a file that is gone,
// unreadable or ends early must not be sent as if it were whole.
std::optional<std::vector<std::uint8_t>> readExactly(const platform::FileDescriptor& fd,
                                                     std::uint64_t offset, std::size_t length,
                                                     const BoundedRead::Progress& progressed) {
    if (!fd.isOpen()) return std::nullopt;
    std::vector<std::uint8_t> bytes(length);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd.get(), bytes.data() + done, length - done,
                            static_cast<off_t>(offset + done));
        if (n <= 0) return std::nullopt;
        progressed();
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// A temporary file, removed with the object unless released.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::optional<std::string> path) : path_(std::move(path)) {}
    TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (path_) ::unlink(path_->c_str());
    }
    std::optional<std::string> release() { return std::exchange(path_, {}); }

  private:
    std::optional<std::string> path_;
};

constexpr const char* kFileHasDisappeared = "STVRsyncUpdateTransaction_FileHasDisappeared";
constexpr const char* kCanNotGetFileModificationDate =
    "STVRsyncUpdateTransaction_CanNotGetFileModificationDate";

}  // namespace

STVRsyncUpdateTransaction::STVRsyncUpdateTransaction()
    : STVRsyncUpdateTransaction(STVService::defaultService(), platform::Scheduler::main()) {
    const auto seconds = STVUserDefaults::standardUserDefaults().objectForKey(kStallLimitKey);
    if (seconds.asInteger() && *seconds.asInteger() > 0)
        stallLimit_ = std::chrono::seconds(*seconds.asInteger());
}

STVRsyncUpdateTransaction::STVRsyncUpdateTransaction(STVService& service,
                                                     std::shared_ptr<platform::Scheduler> scheduler)
    : service_(service), scheduler_(std::move(scheduler)) {
    setOnSuccess({});
    setOnError({});
}

STVRsyncUpdateTransaction::~STVRsyncUpdateTransaction() {
    platform::Scheduler::cancel(pendingStep_);
    removeDelta();
}

// Fields.

void STVRsyncUpdateTransaction::setClient(std::shared_ptr<STVClient> client) {
    store(client_, std::move(client));
}
std::shared_ptr<STVClient> STVRsyncUpdateTransaction::client() const {
    return read(client_);
}
void STVRsyncUpdateTransaction::setDeviceId(std::string deviceId) {
    store(deviceId_, std::move(deviceId));
}
std::string STVRsyncUpdateTransaction::deviceId() const {
    return read(deviceId_);
}
void STVRsyncUpdateTransaction::setPlace(MountedVolume volume, VolumePath path) {
    std::lock_guard guard(operationSynchronization_);
    volume_ = std::move(volume);
    path_ = std::move(path);
}
MountedVolume STVRsyncUpdateTransaction::volume() const {
    std::lock_guard guard(operationSynchronization_);
    return volume_;
}
std::string STVRsyncUpdateTransaction::fsPath() const {
    std::lock_guard guard(operationSynchronization_);
    return path_ ? volume_.toLocal(*path_) : std::string();
}
std::string STVRsyncUpdateTransaction::dbPath() const {
    std::lock_guard guard(operationSynchronization_);
    return path_ ? path_->text() : std::string();
}
void STVRsyncUpdateTransaction::setFileID(std::string fileID) {
    store(fileID_, std::move(fileID));
}
void STVRsyncUpdateTransaction::setEventID(std::string eventID) {
    store(eventID_, std::move(eventID));
}
void STVRsyncUpdateTransaction::setDbAccessor(
    std::shared_ptr<STVOperationManagerDBAccessor> accessor) {
    store(dbAccessor_, std::move(accessor));
}
void STVRsyncUpdateTransaction::setHeldContentMD5(std::optional<std::string> md5) {
    store(heldContentMD5_, std::move(md5));
}
void STVRsyncUpdateTransaction::setOnSuccess(OnSuccess onSuccess) {
    std::lock_guard guard(operationSynchronization_);
    onSuccess_ = onSuccess ? std::move(onSuccess) : [] {};
}
void STVRsyncUpdateTransaction::setOnError(OnError onError) {
    std::lock_guard guard(operationSynchronization_);
    onError_ = onError ? std::move(onError) : [](const STVError&) {};
}

std::uint64_t STVRsyncUpdateTransaction::bytesLoaded() const {
    return fileExists(fsPath()) ? currentChunkOffset_.load() + chunkBytesSent_.load() : 0;
}

int STVRsyncUpdateTransaction::percentUploaded() const {
    std::int64_t size = fileSize_.load();
    if (!fileExists(fsPath()) || size < 1) return -1;
    const std::uint64_t loaded = currentChunkOffset_.load() + chunkBytesSent_.load();
    return static_cast<int>(loaded * 100 / static_cast<std::uint64_t>(size));
}

bool STVRsyncUpdateTransaction::synchronized() const {
    return synchronized_.load();
}

std::optional<std::uint64_t> STVRsyncUpdateTransaction::fileSize() const {
    std::int64_t size = fileSize_.load();
    return size < 0 ? std::nullopt : std::optional<std::uint64_t>(size);
}

std::optional<std::chrono::system_clock::time_point>
STVRsyncUpdateTransaction::fileModificationDate() const {
    auto started = content();
    return started ? std::optional(started->modified) : std::nullopt;
}

std::optional<FileContent> STVRsyncUpdateTransaction::content() const {
    return read(content_);
}

std::optional<std::string> STVRsyncUpdateTransaction::contentMD5() const {
    return read(contentMD5_);
}

// Requests.

template <typename Issue>
void STVRsyncUpdateTransaction::issue(Issue&& issue) {
    std::lock_guard guard(operationSynchronization_);
    if (!operationIsRunning_) return;
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto id = issue(weak);
    // A request refused at once has run its error call-back already.
    if (operationIsRunning_ && id) serviceOperationId_ = id;
}

std::function<void(const std::optional<std::string>&)> STVRsyncUpdateTransaction::finishesOnSuccess(
    std::weak_ptr<STVRsyncUpdateTransaction> weak) {
    return [weak](const std::optional<std::string>&) {
        if (auto self = weak.lock()) {
            self->requestEnded();
            self->raiseSuccess();
        }
    };
}

STVRsyncUpdateTransaction::OnError STVRsyncUpdateTransaction::reportsOnError(
    std::weak_ptr<STVRsyncUpdateTransaction> weak) {
    return [weak](const STVError& error) {
        if (auto self = weak.lock()) {
            self->requestEnded();
            self->reportError(error);
        }
    };
}

void STVRsyncUpdateTransaction::requestEnded() {
    std::lock_guard guard(operationSynchronization_);
    serviceOperationId_.reset();
}

bool STVRsyncUpdateTransaction::isRunning() const {
    std::lock_guard guard(operationSynchronization_);
    return operationIsRunning_;
}

void STVRsyncUpdateTransaction::later(platform::Scheduler::Duration delay,
                                      void (STVRsyncUpdateTransaction::*step)()) {
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto task = scheduler_->after(delay, [weak, step] {
        if (auto self = weak.lock(); self && self->isRunning()) ((*self).*step)();
    });
    std::lock_guard guard(operationSynchronization_);
    pendingStep_ = std::move(task);
}

// Steps.

std::optional<STVRsyncUpdateTransaction::FileReading> STVRsyncUpdateTransaction::readFile() const {
    // Only a regular file has content to send: a link, a FIFO or a socket has none. Its checksum,
    // for its row once it is uploaded, is read here, never on the main run loop, and never
    // without a bound.
    const std::string path = fsPath();
    return BoundedRead::of(path, [path](const BoundedRead::Progress& progressed) {
        FileReading reading;
        reading.facts = FileContent::of(path);
        auto& facts = reading.facts;
        if (facts) reading.file = FileContent::open(path, &*facts);
        progressed();
        const auto& file = reading.file;
        // A file still being written (one that never rests is sent all the same, now and then)
        // is sent as a copy of one version of it, whatever is written meanwhile: that follows
        // with a journal row of its own. Without a copy, a change during the upload stops it.
        if (file.isOpen() && facts->isBeingWritten(std::chrono::system_clock::now()))
            reading.copy = FileContent::copyOf(file.get(), STVRsyncWrapper::temporaryFolder(),
                                               *facts, progressed);
        if (reading.copy.isOpen()) {
            reading.md5 = platform::files::md5OfFile(
                platform::pathOfOpenDescriptor(reading.copy.get()), progressed);
        } else if (file.isOpen()) {
            reading.md5 =
                platform::files::md5OfFile(platform::pathOfOpenDescriptor(file.get()), progressed);
            // A small file goes in one request: its bytes are read here too, rather than on
            // the main run loop once the service has answered.
            if (facts->size <= kSmallFileSize)
                reading.smallContent = readExactly(file, 0, facts->size, progressed);
            const auto after = FileContent::ofDescriptor(file.get());
            if (!after || !after->sameSizeAndDateAs(*facts)) {
                reading.md5.reset();
                reading.smallContent.reset();
            }
        }
        return reading;
    });
}

void STVRsyncUpdateTransaction::start(std::optional<FileReading> reading) {
    if (!reading) {
        reportError(readStalled());
        return;
    }
    auto& [facts, file, copy, md5, smallContent] = *reading;
    std::unique_lock guard(operationSynchronization_);
    if (operationIsRunning_) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            "Exception while synchronizing drive with ID '" + deviceId_ +
                "': Has attempted to start operation that is running.",
            true);
        return;
    }
    if (!facts) {
        guard.unlock();
        raiseErrorWithDescription(kCanNotGetFileModificationDate);
        return;
    }
    // Nothing is asked of the service for a file that cannot be read.
    if (!file.isOpen()) {
        guard.unlock();
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    content_ = facts;
    copy_ = std::move(copy);
    contentMD5_ = md5;
    smallContent_ = std::move(smallContent);
    fileSize_.store(static_cast<std::int64_t>(facts->size));
    operationIsRunning_ = true;
    if (md5 && md5 == heldContentMD5_) {
        sendModificationDate();
    } else {
        requestSignature();
    }
}

// The service's copy has these bytes; it may have another date (the file was touched, or copied
// with its date kept). Whatever keeps the service from taking the date, the content goes again.
void STVRsyncUpdateTransaction::sendModificationDate() {
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.setFileModifyTimeWithClient(
            client_,
            [weak](bool) {
                if (auto self = weak.lock()) {
                    self->requestEnded();
                    self->raiseSuccess();
                }
            },
            [weak](const STVError& error) {
                auto self = weak.lock();
                if (!self) return;
                self->requestEnded();
                STVLogger::defaultLogger().logWithLevel(
                    STVLogLevelInfo, self->deviceId(),
                    "The modification date of " + self->dbPath() +
                        " was not taken, the file is sent again: " + describe(error),
                    false);
                if (self->isRunning()) self->requestSignature();
            },
            deviceId_, dbPath(), content_->modified);
    });
}

void STVRsyncUpdateTransaction::requestSignature() {
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.readRsyncHashWithClient(
            client_,
            [weak](const STVRsyncInfoModel& info) {
                if (auto self = weak.lock()) self->signatureArrived(info);
            },
            [weak](const STVError& error) {
                if (auto self = weak.lock()) self->signatureFailed(error);
            },
            deviceId_, dbPath(), static_cast<std::int64_t>(content_->size), content_->modified);
    });
}

void STVRsyncUpdateTransaction::signatureArrived(const STVRsyncInfoModel& info) {
    requestEnded();
    removeDelta();
    auto file = openFile();
    if (!file.isOpen()) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    if (!info.signature()) {
        deltaMade(std::nullopt, info.eTag());
        return;
    }
    // The delta reads the whole file: it is made on a thread of its own, never on the main run
    // loop, and comes back to the scheduler's thread. A delta nobody waits for any more goes.
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    // Each read of the file is bounded: a delta left behind removes itself once made.
    std::thread([weak, scheduler = scheduler_, file = std::move(file), path = fsPath(),
                 signature = *info.signature(), eTag = info.eTag()]() mutable {
        auto made =
            BoundedRead::of(path, [file = std::move(file), signature = std::move(signature)](
                                      const BoundedRead::Progress& progressed) {
                return TemporaryFile(STVRsyncWrapper::getPathForDeltaForLocalFile(
                    file.get(), signature, progressed));
            });
        const bool stalled = !made;
        const auto delta = made ? made->release() : std::nullopt;
        scheduler->after(platform::Scheduler::Duration::zero(), [weak, delta, eTag, stalled] {
            auto self = weak.lock();
            if (self && self->isRunning()) {
                if (stalled) {
                    self->stopsForStalledRead();
                } else {
                    self->deltaMade(delta, eTag);
                }
            } else if (delta) {
                ::unlink(delta->c_str());
            }
        });
    }).detach();
}

void STVRsyncUpdateTransaction::deltaMade(const std::optional<std::string>& delta,
                                          const std::optional<std::string>& eTag) {
    auto deltaFacts = delta ? FileContent::of(*delta) : std::nullopt;
    if (!deltaFacts) {
        if (delta) ::unlink(delta->c_str());
        raiseErrorWithDescription("STVRsyncUpdateTransaction_CanNotGetDelta");
        return;
    }
    pathForDelta_ = delta;
    dataLength_ = deltaFacts->size;
    eTag_ = eTag;
    uploadFileOfType(Type::Rsync);
}

void STVRsyncUpdateTransaction::signatureFailed(const STVError& error) {
    requestEnded();
    if (!isServiceFault(error, "FileNotFound")) {
        raiseError(error);
        return;
    }
    removeDelta();
    eTag_.reset();
    dataLength_ = static_cast<std::uint64_t>(fileSize_.load());
    uploadFileOfType(Type::File);
}

void STVRsyncUpdateTransaction::uploadFileOfType(Type type) {
    type_ = type;
    if (type == Type::Rsync || dataLength_ > kSmallFileSize) {
        uploadBigFileOfType(type);
    } else {
        uploadSmallFile();
    }
}

void STVRsyncUpdateTransaction::uploadSmallFile() {
    // Empty data only for a file that was empty: an unreadable or shortened file is not sent.
    std::optional<std::optional<std::vector<std::uint8_t>>> data;
    {
        std::lock_guard guard(operationSynchronization_);
        if (smallContent_ && smallContent_->size() == dataLength_)
            data.emplace(std::exchange(smallContent_, std::nullopt));
    }
    if (!data) data = readChunk(openFile(), 0, dataLength_);
    if (!data) return;
    if (!*data) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    // Bytes read while the file changed may belong to two versions.
    if (stopsForChange()) return;
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.writeFileWithClient(client_, finishesOnSuccess(weak), reportsOnError(weak),
                                            deviceId_, dbPath(), content_->modified, **data,
                                            std::nullopt);
    });
}

STVOperationManagerDBAccessor::Facts STVRsyncUpdateTransaction::facts(Type type) const {
    STVOperationManagerDBAccessor::Facts facts;
    facts.type = typeText(type == Type::Rsync);
    facts.fileSize = fileSize_.load();
    std::lock_guard guard(operationSynchronization_);
    const auto nanoseconds = [](std::chrono::system_clock::time_point time) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch())
            .count();
    };
    const FileContent content = content_.value_or(FileContent{});
    facts.modificationDateNanoseconds = nanoseconds(content.modified);
    facts.changeDateNanoseconds = nanoseconds(content.changed);
    facts.inode = static_cast<std::int64_t>(content.inode);
    facts.eTag = eTag_;
    facts.path = dbPath();
    return facts;
}

void STVRsyncUpdateTransaction::uploadBigFileOfType(Type type) {
    chunkBytesSent_.store(0);
    currentChunkOffset_.store(0);
    progressedAt_ = scheduler_->now();
    kChunkSize =
        static_cast<std::uint32_t>(STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
    if (restoreTransaction(type)) {
        sendNextChunk();
    } else {
        createTransaction(type);
    }
}

bool STVRsyncUpdateTransaction::restoreTransaction(Type type) {
    std::shared_ptr<STVOperationManagerDBAccessor> accessor;
    std::string fileID;
    {
        std::lock_guard guard(operationSynchronization_);
        accessor = dbAccessor_;
        fileID = fileID_;
    }
    if (!accessor) return false;
    auto stored = accessor->storedTransactionForFileWithID(fileID);
    // Only a transaction of the same content continues: same type, size, date and service copy.
    if (!stored || stored->offset < 1 || !stored->facts || *stored->facts != facts(type) ||
        static_cast<std::uint64_t>(stored->offset) > dataLength_)
        return false;
    std::lock_guard guard(operationSynchronization_);
    transactionId_ = stored->transactionID;
    currentChunkOffset_.store(static_cast<std::uint64_t>(stored->offset));
    return true;
}

void STVRsyncUpdateTransaction::createTransaction(Type type) {
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.createTransaction(
            client_,
            [weak, type](const std::optional<std::string>& transactionId) {
                auto self = weak.lock();
                if (!self) return;
                self->requestEnded();
                if (!transactionId || transactionId->empty()) {
                    self->raiseErrorWithDescription(
                        "STVRsyncUpdateTransaction_CanNotCreateTransaction");
                    return;
                }
                std::shared_ptr<STVOperationManagerDBAccessor> accessor;
                std::string fileID;
                {
                    std::lock_guard guard(self->operationSynchronization_);
                    self->transactionId_ = transactionId;
                    accessor = self->dbAccessor_;
                    fileID = self->fileID_;
                }
                if (accessor)
                    accessor->storeCurrentTransactionID(*transactionId, fileID, self->facts(type));
                self->sendNextChunk();
            },
            reportsOnError(weak), deviceId_, dbPath(), content_->modified,
            typeText(type == Type::Rsync), std::nullopt);
    });
}

// Another file in its place counts as a change too; an item that cannot be looked at does not.
// A copy does not change.
bool STVRsyncUpdateTransaction::fileModificationDateHasChanged() const {
    if (sendsCopy()) return false;
    auto facts = FileContent::of(fsPath());
    auto started = content();
    return facts && started &&
           (facts->modified != started->modified || !facts->sameFileAs(*started));
}

bool STVRsyncUpdateTransaction::stopsForChange() {
    if (!fileModificationDateHasChanged()) return false;
    cancelOperation();
    raiseError(uploadError(kSTVUploadFileChangedCode,
                           "File was changed during upload, mark this operation as success"));
    return true;
}

bool STVRsyncUpdateTransaction::sendsCopy() const {
    std::lock_guard guard(operationSynchronization_);
    return copy_.isOpen();
}

platform::FileDescriptor STVRsyncUpdateTransaction::openFile() const {
    {
        // A descriptor of its own, with its own offset, for each reader.
        std::lock_guard guard(operationSynchronization_);
        if (copy_.isOpen())
            return platform::FileDescriptor(
                ::open(platform::pathOfOpenDescriptor(copy_.get()).c_str(), O_RDONLY | O_CLOEXEC));
    }
    auto started = content();
    return started ? FileContent::open(fsPath(), &*started) : platform::FileDescriptor();
}

void STVRsyncUpdateTransaction::sendNextChunk() {
    if (!isRunning() || stopsForStall()) return;
    saveTransactionState();
    std::shared_ptr<STVOperationManagerDBAccessor> accessor;
    std::string fileID, eventID;
    {
        std::lock_guard guard(operationSynchronization_);
        accessor = dbAccessor_;
        fileID = fileID_;
        eventID = eventID_;
    }
    // Without the read-only connection the journal cannot be asked.
    // Its row is gone: a newer change or a deletion overtook it.
    if (accessor && accessor->hasReadonlyConnection() && !accessor->eventExists(eventID)) {
        cancelOperation();
        raiseError(uploadError(2, kFileHasDisappeared), true);
        return;
    }
    if (stopsForChange()) return;
    // A copy goes on: it is the version due now, and the newer change is sent after it.
    if (!sendsCopy() && accessor && accessor->isThereChangedEventsForFileId(fileID, eventID)) {
        cancelOperation();
        raiseError(STVError(kSTVEventErrorDomain, 0));
        return;
    }
    if (!isRunning()) return;
    if (!fileExists(fsPath()) && !updatePath()) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    const std::uint64_t offset = currentChunkOffset_.load();
    if (offset == dataLength_) {
        commit();
        return;
    }
    platform::FileDescriptor source =
        type_ == Type::Rsync ? platform::FileDescriptor(::open(pathForDelta_.value_or("").c_str(),
                                                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
                             : openFile();
    if (offset > dataLength_) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, dataLength_ - offset));
    auto chunk = readChunk(std::move(source), offset, length);
    if (!chunk) return;
    if (!*chunk) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.writeTransaction(
            client_,
            [weak, length](std::int64_t processingTime) {
                if (auto self = weak.lock()) self->chunkSent(length, processingTime);
            },
            [weak](const STVError& error) {
                if (auto self = weak.lock()) self->chunkFailed(error);
            },
            transactionId_.value_or(""), static_cast<std::int64_t>(offset), **chunk,
            [weak, length](double part) {
                if (auto self = weak.lock())
                    self->chunkBytesSent_.store(static_cast<std::uint64_t>(part * length));
            });
    });
}

std::optional<std::optional<std::vector<std::uint8_t>>> STVRsyncUpdateTransaction::readChunk(
    platform::FileDescriptor source, std::uint64_t offset, std::size_t length) {
    auto chunk = BoundedRead::of(fsPath(), [source = std::move(source), offset,
                                            length](const BoundedRead::Progress& progressed) {
        return readExactly(source, offset, length, progressed);
    });
    if (!chunk) stopsForStalledRead();
    return chunk;
}

STVError STVRsyncUpdateTransaction::readStalled() {
    return uploadError(
        kSTVUploadReadHeldCode,
        "A read of the file took longer than " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(BoundedRead::limit()).count()) +
            " s");
}

void STVRsyncUpdateTransaction::stopsForStalledRead() {
    cancelOperation();
    reportError(readStalled());
}

void STVRsyncUpdateTransaction::chunkSent(std::uint64_t bytes, std::int64_t processingTime) {
    requestEnded();
    errorCount_ = 0;
    lockedSince_.reset();
    // The service paces the upload: the next chunk waits for the time it said it needs.
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto task = scheduler_->after(waitAfterChunk(processingTime), [weak, bytes] {
        auto self = weak.lock();
        if (!self || !self->isRunning()) return;
        // Never counted twice: a reader may see the chunk missing for a moment instead.
        self->chunkBytesSent_.store(0);
        self->currentChunkOffset_ += bytes;
        kChunkSize = static_cast<std::uint32_t>(
            STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
        self->saveTransactionState();
        self->sendNextChunk();
    });
    std::lock_guard guard(operationSynchronization_);
    pendingStep_ = std::move(task);
}

platform::Scheduler::Duration STVRsyncUpdateTransaction::waitAfterChunk(
    std::int64_t processingTime) {
    const auto asked = std::chrono::milliseconds(std::max<std::int64_t>(processingTime, 0));
    if (asked <= kLongestServiceWait) {
        progressedAt_ = scheduler_->now();
    } else if (!warnedOfLongWait_) {
        warnedOfLongWait_ = true;
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, deviceId(),
            "The service asked to wait " + std::to_string(asked.count()) +
                " ms before the next chunk of " + dbPath() + " (transaction " +
                transactionId_.value_or("") + "); the upload waits " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kLongestServiceWait).count()) +
                " s at most",
            false);
    }
    // Never past the stall limit: the transaction is given up then, not later.
    const platform::Scheduler::Duration wait = std::min(asked, kLongestServiceWait);
    const auto untilStalled = *progressedAt_ + stallLimit_ - scheduler_->now();
    return std::max(platform::Scheduler::Duration::zero(), std::min(wait, untilStalled));
}

bool STVRsyncUpdateTransaction::stopsForStall() {
    if (!progressedAt_ || scheduler_->now() - *progressedAt_ < stallLimit_) return false;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, deviceId(),
        "Transaction " + transactionId_.value_or("") + " of " + dbPath() +
            " made no progress for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallLimit_).count()) +
            " s: it is given up for now, and the files behind it go first",
        false);
    cancelOperation();
    reportError(uploadError(kSTVUploadStalledCode, "The transaction made no progress"));
    return true;
}

void STVRsyncUpdateTransaction::chunkFailed(const STVError& error) {
    requestEnded();
    chunkBytesSent_.store(0);
    if (serviceDescription(error) == "TransactionLocked") {
        const auto now = scheduler_->now();
        if (!lockedSince_) lockedSince_ = now;
        if (now - *lockedSince_ < lockedRetryLimit_) {
            later(std::chrono::seconds(1), &STVRsyncUpdateTransaction::sendNextChunk);
            return;
        }
        // Locked for too long: an ordinary failure, which the dispatcher counts.
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, deviceId(),
            "Transaction " + transactionId_.value_or("") + " stayed locked; giving up for now",
            false);
        reportError(error);
        return;
    }
    // A transaction the service no longer knows, or whose offset it refuses, cannot go on: the
    // failure forgets it, so that the next attempt starts a new one instead of resuming it again.
    if (isServiceFault(error, "TransactionNotFound") || isServiceFault(error, "InvalidOffset")) {
        raiseError(error);
        return;
    }
    if (++errorCount_ <= 3) {
        kChunkSize = static_cast<std::uint32_t>(
            STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
        later(std::chrono::seconds(1), &STVRsyncUpdateTransaction::sendNextChunk);
        return;
    }
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelError, deviceId(),
        "Max retry duration exceeded - aborting transaction UUID " + transactionId_.value_or(""),
        false);
    reportError(error);
}

void STVRsyncUpdateTransaction::commit() {
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.commitTransaction(client_, finishesOnSuccess(weak), reportsOnError(weak),
                                          transactionId_.value_or(""));
    });
}

bool STVRsyncUpdateTransaction::updatePath() {
    std::shared_ptr<STVOperationManagerDBAccessor> accessor;
    std::string fileID;
    {
        std::lock_guard guard(operationSynchronization_);
        accessor = dbAccessor_;
        fileID = fileID_;
    }
    auto moved = accessor ? accessor->pathForFile(fileID) : std::nullopt;
    std::lock_guard guard(operationSynchronization_);
    if (!moved || moved == path_ || !fileExists(volume_.toLocal(*moved))) return false;
    path_ = std::move(moved);
    return true;
}

// Outcomes and resume state.

void STVRsyncUpdateTransaction::saveTransactionState() {
    std::lock_guard guard(operationSynchronization_);
    if (dbAccessor_ && transactionId_)
        dbAccessor_->storeCurrentOffset(currentChunkOffset_.load(), *transactionId_);
}

void STVRsyncUpdateTransaction::removeTransactionState() {
    std::lock_guard guard(operationSynchronization_);
    if (dbAccessor_) dbAccessor_->clearSavedTransactions();
}

void STVRsyncUpdateTransaction::raiseError(const STVError& error, bool routine) {
    // A network failure keeps the resume state: the next attempt continues the transaction.
    const bool networkFailure = error.domain() == kSTVServiceErrorDomain && error.code() == 2;
    if (!networkFailure) removeTransactionState();
    // A file changed during the upload, a newer change of the file and a service out of reach
    // are routine: the upload is made again later, and nothing asks for the user's attention.
    routine = routine || networkFailure || error.code() == kSTVUploadFileChangedCode ||
              (error.domain() == kSTVEventErrorDomain && error.code() == 0);
    STVLogger::defaultLogger().logWithLevel(
        routine ? STVLogLevelInfo : STVLogLevelError, deviceId(),
        "File upload failed with transcationId: " + transactionId_.value_or("(null)") +
            ", error:" + describe(error),
        false);
    reportError(error);
}

void STVRsyncUpdateTransaction::raiseErrorWithDescription(const std::string& description) {
    // A file that is no longer at its path was moved or deleted meanwhile; one that is there
    // but cannot be read or described is the user's to look at.
    const bool gone =
        (description == kFileHasDisappeared || description == kCanNotGetFileModificationDate) &&
        isGone(fsPath());
    raiseError(uploadError(2, description), gone);
}

void STVRsyncUpdateTransaction::reportError(const STVError& error) {
    OnError onError;
    {
        std::lock_guard guard(operationSynchronization_);
        onError = onError_;
    }
    onError(error);
}

void STVRsyncUpdateTransaction::raiseSuccess() {
    removeTransactionState();
    synchronized_.store(true);
    removeDelta();
    OnSuccess onSuccess;
    {
        std::lock_guard guard(operationSynchronization_);
        onSuccess = onSuccess_;
    }
    onSuccess();
}

void STVRsyncUpdateTransaction::removeDelta() {
    if (pathForDelta_) ::unlink(pathForDelta_->c_str());
    pathForDelta_.reset();
}

void STVRsyncUpdateTransaction::cancelOperation() {
    std::lock_guard guard(operationSynchronization_);
    operationIsRunning_ = false;
    platform::Scheduler::cancel(pendingStep_);
    if (serviceOperationId_) {
        service_.cancelRequestWithID(serviceOperationId_);
        serviceOperationId_.reset();
    }
}
