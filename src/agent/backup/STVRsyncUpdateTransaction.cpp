#include "agent/backup/STVRsyncUpdateTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "agent/backup/FileContent.h"
#include "agent/backup/STVRsyncWrapper.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVRsyncInfoModel.h"
#include "agent/client/STVService.h"
#include "agent/workers/BoundedRead.h"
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

// Removes a temporary file off the caller's thread (which may be the main run loop).
void discard(std::optional<std::string> path) {
    if (path) platform::runOnSpareThread([path = std::move(*path)] { ::unlink(path.c_str()); });
}

// A temporary file, removed with the object unless released.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::optional<std::string> path) : path_(std::move(path)) {}
    TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() { discard(std::move(path_)); }
    std::optional<std::string> release() { return std::exchange(path_, {}); }
    void adopt(std::optional<std::string> path) { discard(std::exchange(path_, std::move(path))); }

  private:
    std::optional<std::string> path_;
};

// The file the upload began with, opened at `path` (closed when something else is there), or
// the copy made of it: a descriptor of its own, with its own offset, for each reader.
platform::FileDescriptor openSource(const std::string& path, const FileContent& started, int copy) {
    if (copy >= 0)
        return platform::FileDescriptor(
            ::open(platform::pathOfOpenDescriptor(copy).c_str(), O_RDONLY | O_CLOEXEC));
    return FileContent::open(path, &started);
}

// Another file in its place counts as a change too; an item that cannot be looked at does not.
bool hasChanged(const std::string& path, const FileContent& started) {
    auto facts = FileContent::of(path);
    return facts && (facts->modified != started.modified || !facts->sameFileAs(started));
}

constexpr const char* kFileHasDisappeared = "STVRsyncUpdateTransaction_FileHasDisappeared";
constexpr const char* kCanNotGetFileModificationDate =
    "STVRsyncUpdateTransaction_CanNotGetFileModificationDate";

}  // namespace

// What a job found of the file before a chunk: whether it changed since start, whether it is at
// its path (and, when not, whether nothing at all is there), and the chunk's bytes (none when
// the source is closed or ends early; not read when nothing is left to send).
struct STVRsyncUpdateTransaction::ChunkLook {
    bool changed = false;
    bool there = true;
    bool gone = false;
    std::optional<std::vector<std::uint8_t>> bytes;
};

// The delta made from the service's signature: whether the file could be opened (and, when not,
// whether nothing at all is there), and the delta with its size.
struct STVRsyncUpdateTransaction::DeltaMade {
    bool opened = false;
    bool gone = false;
    TemporaryFile delta{std::nullopt};
    std::optional<std::uint64_t> size;
};

// A small file's bytes (none when unreadable or shortened) and whether it changed meanwhile.
struct STVRsyncUpdateTransaction::SmallFile {
    std::optional<std::vector<std::uint8_t>> bytes;
    bool changed = false;
    bool gone = false;
};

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

// Wiring.

void STVRsyncUpdateTransaction::setClient(std::shared_ptr<STVClient> client) {
    std::lock_guard guard(wiring_);
    client_ = std::move(client);
}
std::shared_ptr<STVClient> STVRsyncUpdateTransaction::client() const {
    std::lock_guard guard(wiring_);
    return client_;
}
void STVRsyncUpdateTransaction::setDeviceId(std::string deviceId) {
    std::lock_guard guard(wiring_);
    deviceId_ = std::move(deviceId);
}
std::string STVRsyncUpdateTransaction::deviceId() const {
    std::lock_guard guard(wiring_);
    return deviceId_;
}
void STVRsyncUpdateTransaction::setPlace(MountedVolume volume, VolumePath path) {
    std::lock_guard guard(wiring_);
    volume_ = std::move(volume);
    path_ = std::move(path);
}
MountedVolume STVRsyncUpdateTransaction::volume() const {
    std::lock_guard guard(wiring_);
    return volume_;
}
std::string STVRsyncUpdateTransaction::fsPath() const {
    std::lock_guard guard(wiring_);
    return path_ ? volume_.toLocal(*path_) : std::string();
}
std::string STVRsyncUpdateTransaction::dbPath() const {
    std::lock_guard guard(wiring_);
    return path_ ? path_->text() : std::string();
}
void STVRsyncUpdateTransaction::setFileID(std::string fileID) {
    std::lock_guard guard(wiring_);
    fileID_ = std::move(fileID);
}
void STVRsyncUpdateTransaction::setEventID(std::string eventID) {
    std::lock_guard guard(wiring_);
    eventID_ = std::move(eventID);
}
void STVRsyncUpdateTransaction::setDbAccessor(
    std::shared_ptr<STVOperationManagerDBAccessor> accessor) {
    std::lock_guard guard(wiring_);
    dbAccessor_ = std::move(accessor);
}
std::shared_ptr<STVOperationManagerDBAccessor> STVRsyncUpdateTransaction::accessor() const {
    std::lock_guard guard(wiring_);
    return dbAccessor_;
}
void STVRsyncUpdateTransaction::setRowWatch(std::shared_ptr<const JournalNotices::Watch> watch) {
    std::lock_guard guard(wiring_);
    rowWatch_ = std::move(watch);
}
void STVRsyncUpdateTransaction::setHeldContentMD5(std::optional<std::string> md5) {
    std::lock_guard guard(wiring_);
    heldContentMD5_ = std::move(md5);
}
void STVRsyncUpdateTransaction::setOnSuccess(OnSuccess onSuccess) {
    std::lock_guard guard(wiring_);
    onSuccess_ = onSuccess ? std::move(onSuccess) : [] {};
}
void STVRsyncUpdateTransaction::setOnError(OnError onError) {
    std::lock_guard guard(wiring_);
    onError_ = onError ? std::move(onError) : [](const STVError&) {};
}

void STVRsyncUpdateTransaction::publishPlace() {
    std::lock_guard guard(wiring_);
    volume_ = record_.volume;
    path_ = record_.path;
}

// Progress.

std::uint64_t STVRsyncUpdateTransaction::bytesLoaded() const {
    return fileThere_.load() ? currentChunkOffset_.load() + chunkBytesSent_.load() : 0;
}

int STVRsyncUpdateTransaction::percentUploaded() const {
    std::int64_t size = fileSize_.load();
    if (!fileThere_.load() || size < 1) return -1;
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

std::optional<FileDate::Date> STVRsyncUpdateTransaction::fileModificationDate() const {
    return record_.content ? std::optional(record_.content->modified) : std::nullopt;
}

// Requests and jobs.

void STVRsyncUpdateTransaction::enter(Stage stage, std::string reason) {
    record_.enter(stage, std::move(reason), deviceId());
}

template <typename Issue>
void STVRsyncUpdateTransaction::issue(Issue&& issue) {
    if (!isRunning()) return;
    auto id = issue(weak_from_this());
    // A request refused at once has run its error call-back already.
    if (!id) return;
    {
        std::lock_guard guard(wiring_);
        if (running_.load()) {
            serviceOperationId_ = id;
            return;
        }
    }
    service_.cancelRequestWithID(id);
}

template <typename Work, typename Then>
void STVRsyncUpdateTransaction::onFile(Stage stage, std::string reason, Work work, Then then) {
    enter(stage, std::move(reason));
    using Answer = std::optional<std::invoke_result_t<Work&, const BoundedRead::Progress&>>;
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    BoundedRead::inBackground(
        record_.localPath(), std::move(work),
        [weak, scheduler = scheduler_, then = std::move(then)](Answer answer) {
            // Shared, so that the message is copyable whatever the answer holds.
            auto shared = std::make_shared<Answer>(std::move(answer));
            scheduler->perform([weak, shared, then] {
                auto self = weak.lock();
                if (!self || !self->isRunning()) return;
                if (!*shared) {
                    self->stopsForStalledRead();
                    return;
                }
                then(*self, std::move(**shared));
            });
        });
}

std::function<void(const std::optional<std::string>&)> STVRsyncUpdateTransaction::finishesOnSuccess(
    std::weak_ptr<STVRsyncUpdateTransaction> weak) {
    return [weak](const std::optional<std::string>&) {
        if (auto self = weak.lock()) {
            self->requestEnded();
            self->conclude();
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
    std::lock_guard guard(wiring_);
    serviceOperationId_.reset();
}

void STVRsyncUpdateTransaction::later(platform::Scheduler::Duration delay,
                                      void (STVRsyncUpdateTransaction::*step)()) {
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto task = scheduler_->after(delay, [weak, step] {
        if (auto self = weak.lock(); self && self->isRunning()) ((*self).*step)();
    });
    std::lock_guard guard(wiring_);
    pendingStep_ = std::move(task);
}

// Steps.

STVRsyncUpdateTransaction::FileReading STVRsyncUpdateTransaction::readFileAt(
    const std::string& path, const std::function<void()>& progressed) {
    return readLookedAt(path, FileContent::of(path), progressed);
}

STVRsyncUpdateTransaction::FileReading STVRsyncUpdateTransaction::readLookedAt(
    const std::string& path, std::optional<FileContent> looked,
    const std::function<void()>& progressed) {
    // Only a regular file has content to send: a link, a FIFO or a socket has none.
    FileReading reading;
    reading.facts = std::move(looked);
    auto& facts = reading.facts;
    const auto file = facts ? FileContent::openLookedAt(path, *facts) : platform::FileDescriptor();
    progressed();
    reading.opened = file.isOpen();
    if (!reading.opened) {
        reading.gone = isGone(path);
        return reading;
    }
    // A file still being written (one that never rests is sent all the same, now and then)
    // is sent as a copy of one version of it, whatever is written meanwhile: that follows
    // with a journal row of its own. Without a copy, a change during the upload stops it.
    if (facts->isBeingWritten(FileDate::now()))
        reading.copy =
            FileContent::copyOf(file.get(), STVRsyncWrapper::temporaryFolder(), *facts, progressed);
    const bool copied = reading.copy.isOpen();
    const platform::FileDescriptor& source = copied ? reading.copy : file;
    if (facts->size <= kSmallFileSize) {
        // A small file goes in one request: its bytes are read once, for it and its checksum.
        reading.smallContent = readExactly(source, 0, facts->size, progressed);
        if (reading.smallContent)
            reading.md5 = platform::files::md5OfBytes(reading.smallContent->data(),
                                                      reading.smallContent->size());
    } else {
        reading.md5 = platform::files::md5OfDescriptor(source.get(), progressed);
    }
    // A copy holds one version. The file itself is looked at again right after the read: bytes
    // read while it changed may belong to two versions, and neither they nor their checksum go.
    if (copied) return reading;
    const auto after = FileContent::ofDescriptor(file.get());
    if (!after || !after->sameSizeAndDateAs(*facts)) {
        reading.md5.reset();
        reading.smallContent.reset();
    }
    return reading;
}

std::optional<STVRsyncUpdateTransaction::FileReading> STVRsyncUpdateTransaction::readFile() const {
    const std::string path = fsPath();
    return BoundedRead::of(path, [path](const BoundedRead::Progress& progressed) {
        return readFileAt(path, progressed);
    });
}

void STVRsyncUpdateTransaction::start(std::optional<FileReading> reading) {
    if (!reading) {
        reportError(readStalled(fsPath()));
        return;
    }
    if (running_.load()) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, "",
            "Exception while synchronizing drive with ID '" + deviceId() +
                "': Has attempted to start operation that is running.",
            true);
        return;
    }
    if (!reading->facts) {
        raiseErrorWithDescription(kCanNotGetFileModificationDate, reading->gone);
        return;
    }
    // Nothing is asked of the service for a file that cannot be read.
    if (!reading->opened) {
        raiseErrorWithDescription(kFileHasDisappeared, reading->gone);
        return;
    }
    fileSize_.store(static_cast<std::int64_t>(reading->facts->size));
    running_.store(true);
    // The upload goes on on the scheduler's thread, which owns its record from here on; a
    // cancel meanwhile stops it there.
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto handed = std::make_shared<FileReading>(std::move(*reading));
    scheduler_->perform([weak, handed] {
        if (auto self = weak.lock(); self && self->isRunning()) self->begin(std::move(*handed));
    });
}

void STVRsyncUpdateTransaction::begin(FileReading reading) {
    begun_ = true;
    std::optional<std::string> held;
    {
        std::lock_guard guard(wiring_);
        record_.eventID = eventID_;
        record_.fileID = fileID_;
        record_.volume = volume_;
        record_.path = path_;
        held = heldContentMD5_;
        watch_ = rowWatch_;
    }
    record_.content = reading.facts;
    record_.copy = std::move(reading.copy);
    record_.contentMD5 = reading.md5;
    record_.smallContent = std::move(reading.smallContent);
    if (reading.md5 && reading.md5 == held) {
        sendModificationDate();
    } else {
        requestSignature();
    }
}

// The service's copy has these bytes; it may have another date (the file was touched, or copied
// with its date kept). Whatever keeps the service from taking the date, the content goes again.
void STVRsyncUpdateTransaction::sendModificationDate() {
    enter(Stage::SendingDate);
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.setFileModifyTimeWithClient(
            client(),
            [weak](bool) {
                if (auto self = weak.lock()) {
                    self->requestEnded();
                    self->conclude();
                }
            },
            [weak](const STVError& error) {
                auto self = weak.lock();
                if (!self) return;
                self->requestEnded();
                STVLogger::defaultLogger().logWithLevel(
                    STVLogLevelInfo, self->deviceId(),
                    "The modification date of " + self->record_.volumePath() +
                        " was not taken, the file is sent again: " + describe(error),
                    false);
                if (self->isRunning()) self->requestSignature();
            },
            deviceId(), record_.volumePath(), record_.content->modified);
    });
}

void STVRsyncUpdateTransaction::requestSignature() {
    enter(Stage::AskingSignature);
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.readRsyncHashWithClient(
            client(),
            [weak](const STVRsyncInfoModel& info) {
                if (auto self = weak.lock()) self->signatureArrived(info);
            },
            [weak](const STVError& error) {
                if (auto self = weak.lock()) self->signatureFailed(error);
            },
            deviceId(), record_.volumePath(), static_cast<std::int64_t>(record_.content->size),
            record_.content->modified);
    });
}

void STVRsyncUpdateTransaction::signatureArrived(const STVRsyncInfoModel& info) {
    requestEnded();
    removeDelta();
    // The delta reads the whole file: it is a job like every other call on the file. A delta
    // nobody waits for any more removes itself.
    onFile(
        Stage::MakingDelta, {},
        [path = record_.localPath(), started = *record_.content,
         copy = record_.copy.isOpen() ? platform::FileDescriptor(::dup(record_.copy.get()))
                                      : platform::FileDescriptor(),
         signature = info.signature()](const BoundedRead::Progress& progressed) {
            DeltaMade made;
            const auto file = openSource(path, started, copy.isOpen() ? copy.get() : -1);
            made.opened = file.isOpen();
            if (!made.opened) {
                made.gone = isGone(path);
                return made;
            }
            if (!signature) return made;
            auto delta =
                STVRsyncWrapper::getPathForDeltaForLocalFile(file.get(), *signature, progressed);
            if (delta) {
                if (auto facts = FileContent::of(*delta)) made.size = facts->size;
            }
            made.delta.adopt(std::move(delta));
            return made;
        },
        [eTag = info.eTag()](STVRsyncUpdateTransaction& self, DeltaMade made) {
            self.deltaMade(std::move(made), eTag);
        });
}

void STVRsyncUpdateTransaction::deltaMade(DeltaMade made, const std::optional<std::string>& eTag) {
    if (!made.opened) {
        raiseErrorWithDescription(kFileHasDisappeared, made.gone);
        return;
    }
    if (!made.size) {
        raiseErrorWithDescription("STVRsyncUpdateTransaction_CanNotGetDelta");
        return;
    }
    record_.delta = made.delta.release();
    record_.dataLength = *made.size;
    record_.eTag = eTag;
    uploadFileOfType(Type::Rsync);
}

void STVRsyncUpdateTransaction::signatureFailed(const STVError& error) {
    requestEnded();
    if (!isServiceFault(error, "FileNotFound")) {
        raiseError(error);
        return;
    }
    removeDelta();
    record_.eTag.reset();
    record_.dataLength = static_cast<std::uint64_t>(fileSize_.load());
    uploadFileOfType(Type::File);
}

void STVRsyncUpdateTransaction::uploadFileOfType(Type type) {
    record_.type = type;
    if (type == Type::Rsync || record_.dataLength > kSmallFileSize) {
        uploadBigFileOfType(type);
    } else {
        uploadSmallFile();
    }
}

void STVRsyncUpdateTransaction::uploadSmallFile() {
    // The bytes read with the checksum were looked at as one version right after their read: they
    // go as they are, with no call on the file here. A change since then is the last look's to
    // find (conclude), as one during the request would be.
    if (record_.smallContent && record_.smallContent->size() == record_.dataLength) {
        sendSmallFile(SmallFile{std::exchange(record_.smallContent, std::nullopt)});
        return;
    }
    // Else they are read now, then the file is looked at whether it changed meanwhile (bytes
    // read while it changed may belong to two versions). A copy does not change.
    const bool copied = record_.copy.isOpen();
    onFile(
        Stage::SendingFile, {},
        [path = record_.localPath(), started = *record_.content,
         copy = copied ? platform::FileDescriptor(::dup(record_.copy.get()))
                       : platform::FileDescriptor(),
         length = record_.dataLength](const BoundedRead::Progress& progressed) {
            SmallFile small;
            small.bytes = readExactly(openSource(path, started, copy.isOpen() ? copy.get() : -1), 0,
                                      length, progressed);
            if (!small.bytes) {
                small.gone = isGone(path);
                return small;
            }
            small.changed = !copy.isOpen() && hasChanged(path, started);
            return small;
        },
        [](STVRsyncUpdateTransaction& self, SmallFile small) {
            self.sendSmallFile(std::move(small));
        });
}

void STVRsyncUpdateTransaction::sendSmallFile(SmallFile small) {
    // Empty data only for a file that was empty: an unreadable or shortened file is not sent.
    if (!small.bytes) {
        raiseErrorWithDescription(kFileHasDisappeared, small.gone);
        return;
    }
    if (stopsForChange(small.changed)) return;
    enter(Stage::SendingFile, std::to_string(small.bytes->size()) + " bytes");
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.writeFileWithClient(client(), finishesOnSuccess(weak), reportsOnError(weak),
                                            deviceId(), record_.volumePath(),
                                            record_.content->modified, *small.bytes, std::nullopt);
    });
}

STVOperationManagerDBAccessor::Facts STVRsyncUpdateTransaction::facts(Type type) const {
    STVOperationManagerDBAccessor::Facts facts;
    facts.type = typeText(type == Type::Rsync);
    facts.fileSize = fileSize_.load();
    const FileContent content = record_.content.value_or(FileContent{});
    facts.modificationDateNanoseconds = FileDate::nanosecondsSince1970(content.modified);
    facts.changeDateNanoseconds = FileDate::nanosecondsSince1970(content.changed);
    facts.inode = static_cast<std::int64_t>(content.inode);
    facts.eTag = record_.eTag;
    facts.path = record_.volumePath();
    return facts;
}

void STVRsyncUpdateTransaction::uploadBigFileOfType(Type type) {
    chunkBytesSent_.store(0);
    currentChunkOffset_.store(0);
    record_.offset = 0;
    record_.progressedAt = scheduler_->now();
    kChunkSize =
        static_cast<std::uint32_t>(STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
    if (restoreTransaction(type)) {
        sendNextChunk();
    } else {
        createTransaction(type);
    }
}

bool STVRsyncUpdateTransaction::restoreTransaction(Type type) {
    const auto dbAccessor = accessor();
    if (!dbAccessor) return false;
    auto stored = dbAccessor->storedTransactionForFileWithID(record_.fileID);
    // Only a transaction of the same content continues: same type, size, date and service copy.
    if (!stored || stored->offset < 1 || !stored->facts || *stored->facts != facts(type) ||
        static_cast<std::uint64_t>(stored->offset) > record_.dataLength)
        return false;
    record_.transactionId = stored->transactionID;
    record_.offset = static_cast<std::uint64_t>(stored->offset);
    currentChunkOffset_.store(record_.offset);
    return true;
}

void STVRsyncUpdateTransaction::createTransaction(Type type) {
    enter(Stage::CreatingTransaction, typeText(type == Type::Rsync));
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.createTransaction(
            client(),
            [weak, type](const std::optional<std::string>& transactionId) {
                auto self = weak.lock();
                if (!self) return;
                self->requestEnded();
                if (!transactionId || transactionId->empty()) {
                    self->raiseErrorWithDescription(
                        "STVRsyncUpdateTransaction_CanNotCreateTransaction");
                    return;
                }
                self->record_.transactionId = transactionId;
                if (auto accessor = self->accessor())
                    accessor->storeCurrentTransactionID(*transactionId, self->record_.fileID,
                                                        self->facts(type));
                self->sendNextChunk();
            },
            reportsOnError(weak), deviceId(), record_.volumePath(), record_.content->modified,
            typeText(type == Type::Rsync), std::nullopt);
    });
}

bool STVRsyncUpdateTransaction::stopsForChange(bool changed) {
    if (!changed) return false;
    cancelOperation();
    raiseError(uploadError(kSTVUploadFileChangedCode,
                           "File was changed during upload, mark this operation as success"));
    return true;
}

void STVRsyncUpdateTransaction::sendNextChunk() {
    if (!isRunning() || stopsForStall()) return;
    saveTransactionState();
    // Its row is gone: a newer change or a deletion overtook it. The journal's writers tell so
    // once their commit stored it; nothing here asks the database, so a journal locked by
    // another connection holds up no chunk.
    if (watch_ && watch_->removed()) {
        cancelOperation();
        raiseError(uploadError(2, kFileHasDisappeared), true);
        return;
    }
    if (record_.offset > record_.dataLength) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    lookForNextChunk();
}

void STVRsyncUpdateTransaction::lookForNextChunk() {
    const bool copied = record_.copy.isOpen();
    const std::uint64_t offset = record_.offset;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, record_.dataLength - offset));
    onFile(
        Stage::ReadingChunk, std::to_string(length) + " bytes at " + std::to_string(offset),
        [path = record_.localPath(), started = *record_.content,
         copy = copied ? platform::FileDescriptor(::dup(record_.copy.get()))
                       : platform::FileDescriptor(),
         delta = record_.type == Type::Rsync ? record_.delta.value_or("")
                                             : std::optional<std::string>(),
         offset, length](const BoundedRead::Progress& progressed) {
            ChunkLook look;
            look.changed = !copy.isOpen() && hasChanged(path, started);
            progressed();
            look.there = fileExists(path);
            if (!look.there) {
                look.gone = isGone(path);
                return look;
            }
            if (length == 0) return look;
            const auto source = delta ? platform::FileDescriptor(::open(
                                            delta->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
                                      : openSource(path, started, copy.isOpen() ? copy.get() : -1);
            look.bytes = readExactly(source, offset, length, progressed);
            return look;
        },
        [](STVRsyncUpdateTransaction& self, ChunkLook look) { self.chunkLooked(std::move(look)); });
}

void STVRsyncUpdateTransaction::chunkLooked(ChunkLook look) {
    if (stopsForChange(look.changed)) return;
    // A newer change of the file was journalled (told as its row's removal is). A copy goes on:
    // it is the version due now, and the newer change is sent after it.
    if (!record_.copy.isOpen() && watch_ && watch_->changed()) {
        cancelOperation();
        raiseError(STVError(kSTVEventErrorDomain, 0));
        return;
    }
    fileThere_.store(look.there);
    if (!look.there) {
        // The file's row may say where it went: the upload follows it there, and looks again.
        const auto dbAccessor = accessor();
        auto moved = dbAccessor ? dbAccessor->pathForFile(record_.fileID) : std::nullopt;
        if (!moved || moved == record_.path) {
            raiseErrorWithDescription(kFileHasDisappeared, look.gone);
            return;
        }
        record_.path = std::move(moved);
        publishPlace();
        lookForNextChunk();
        return;
    }
    const std::uint64_t offset = record_.offset;
    if (offset == record_.dataLength) {
        commit();
        return;
    }
    if (!look.bytes) {
        raiseErrorWithDescription(kFileHasDisappeared);
        return;
    }
    const std::size_t length = look.bytes->size();
    enter(Stage::SendingChunk, std::to_string(length) + " bytes at " + std::to_string(offset));
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.writeTransaction(
            client(),
            [weak, length](std::int64_t processingTime) {
                if (auto self = weak.lock()) self->chunkSent(length, processingTime);
            },
            [weak](const STVError& error) {
                if (auto self = weak.lock()) self->chunkFailed(error);
            },
            record_.transactionId.value_or(""), static_cast<std::int64_t>(offset), *look.bytes,
            [weak, length](double part) {
                if (auto self = weak.lock())
                    self->chunkBytesSent_.store(static_cast<std::uint64_t>(part * length));
            });
    });
}

STVError STVRsyncUpdateTransaction::readStalled(const std::string& path) {
    // A volume gone quiet is given a few seconds a call, or none at all: the limit is not what
    // held the read then.
    if (const auto since = VolumeCalls::of(path)->quietSince()) {
        return uploadError(kSTVUploadReadHeldCode,
                           "The file's volume does not answer (quiet since " +
                               VolumeCalls::dateText(*since) + ")");
    }
    return uploadError(
        kSTVUploadReadHeldCode,
        "A read of the file took longer than " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(BoundedRead::limit()).count()) +
            " s");
}

void STVRsyncUpdateTransaction::stopsForStalledRead() {
    record_.enter(Stage::Resting, "for a read its file system holds", deviceId());
    cancelOperation();
    reportError(readStalled(fsPath()));
}

void STVRsyncUpdateTransaction::chunkSent(std::uint64_t bytes, std::int64_t processingTime) {
    requestEnded();
    record_.chunkFailures = 0;
    record_.lockedSince.reset();
    // The service paces the upload: the next chunk waits for the time it said it needs.
    const auto wait = waitAfterChunk(processingTime);
    enter(Stage::WaitingForService,
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
              " ms after a chunk");
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    auto task = scheduler_->after(wait, [weak, bytes] {
        auto self = weak.lock();
        if (!self || !self->isRunning()) return;
        // Never counted twice: a reader may see the chunk missing for a moment instead.
        self->chunkBytesSent_.store(0);
        self->record_.offset += bytes;
        self->currentChunkOffset_.store(self->record_.offset);
        kChunkSize = static_cast<std::uint32_t>(
            STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
        self->saveTransactionState();
        self->sendNextChunk();
    });
    std::lock_guard guard(wiring_);
    pendingStep_ = std::move(task);
}

platform::Scheduler::Duration STVRsyncUpdateTransaction::waitAfterChunk(
    std::int64_t processingTime) {
    const auto asked = std::chrono::milliseconds(std::max<std::int64_t>(processingTime, 0));
    if (asked <= kLongestServiceWait) {
        record_.progressedAt = scheduler_->now();
    } else if (!record_.warnedOfLongWait) {
        record_.warnedOfLongWait = true;
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, deviceId(),
            "The service asked to wait " + std::to_string(asked.count()) +
                " ms before the next chunk of " + record_.volumePath() + " (transaction " +
                record_.transactionId.value_or("") + "); the upload waits " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kLongestServiceWait).count()) +
                " s at most",
            false);
    }
    // Never past the stall limit: the transaction is given up then, not later.
    const platform::Scheduler::Duration wait = std::min(asked, kLongestServiceWait);
    const auto untilStalled = *record_.progressedAt + stallLimit_ - scheduler_->now();
    return std::max(platform::Scheduler::Duration::zero(), std::min(wait, untilStalled));
}

bool STVRsyncUpdateTransaction::stopsForStall() {
    if (!record_.progressedAt || scheduler_->now() - *record_.progressedAt < stallLimit_)
        return false;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelWarn, deviceId(),
        "Transaction " + record_.transactionId.value_or("") + " of " + record_.volumePath() +
            " made no progress for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallLimit_).count()) +
            " s: it is given up for now, and the files behind it go first",
        false);
    record_.enter(Stage::Resting, "for want of progress", deviceId());
    cancelOperation();
    reportError(uploadError(kSTVUploadStalledCode, "The transaction made no progress"));
    return true;
}

void STVRsyncUpdateTransaction::chunkFailed(const STVError& error) {
    requestEnded();
    chunkBytesSent_.store(0);
    if (serviceDescription(error) == "TransactionLocked") {
        const auto now = scheduler_->now();
        if (!record_.lockedSince) record_.lockedSince = now;
        if (now - *record_.lockedSince < lockedRetryLimit_) {
            enter(Stage::WaitingForService, "while the transaction is locked");
            later(std::chrono::seconds(1), &STVRsyncUpdateTransaction::sendNextChunk);
            return;
        }
        // Locked for too long: an ordinary failure, which the dispatcher counts.
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, deviceId(),
                                                "Transaction " +
                                                    record_.transactionId.value_or("") +
                                                    " stayed locked; giving up for now",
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
    if (++record_.chunkFailures <= 3) {
        kChunkSize = static_cast<std::uint32_t>(
            STVBandwidthLimiter::sharedBandwidthLimiter().getNewCunkSize());
        enter(
            Stage::WaitingForService,
            "after failed chunk " + std::to_string(record_.chunkFailures) + ": " + describe(error));
        later(std::chrono::seconds(1), &STVRsyncUpdateTransaction::sendNextChunk);
        return;
    }
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelError, deviceId(),
        "Max retry duration exceeded - aborting transaction UUID " +
            record_.transactionId.value_or(""),
        false);
    reportError(error);
}

void STVRsyncUpdateTransaction::commit() {
    enter(Stage::Committing, record_.transactionId.value_or(""));
    issue([&](std::weak_ptr<STVRsyncUpdateTransaction> weak) {
        return service_.commitTransaction(client(), finishesOnSuccess(weak), reportsOnError(weak),
                                          record_.transactionId.value_or(""));
    });
}

void STVRsyncUpdateTransaction::conclude() {
    // The row is given the checksum only while the file still is the content sent. The service
    // holds the file whatever this look finds: a look its file system holds ends in success too,
    // without the checksum.
    std::weak_ptr<STVRsyncUpdateTransaction> weak = weak_from_this();
    enter(Stage::Concluding);
    BoundedRead::inBackground(
        record_.localPath(),
        [path = record_.localPath(), started = *record_.content](const BoundedRead::Progress&) {
            auto now = FileContent::of(path);
            return now && now->sameFileAs(started) && now->sameSizeAndDateAs(started);
        },
        [weak, scheduler = scheduler_](std::optional<bool> still) {
            scheduler->perform([weak, still] {
                auto self = weak.lock();
                if (!self || !self->isRunning()) return;
                self->stillAsSent_ = still.value_or(false);
                self->raiseSuccess();
            });
        });
}

// Outcomes and resume state.

void STVRsyncUpdateTransaction::saveTransactionState() {
    const auto dbAccessor = accessor();
    if (dbAccessor && record_.transactionId)
        dbAccessor->storeCurrentOffset(record_.offset, *record_.transactionId);
}

void STVRsyncUpdateTransaction::removeTransactionState() {
    if (const auto dbAccessor = accessor()) dbAccessor->clearSavedTransactions();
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
        "File upload failed with transcationId: " + record_.transactionId.value_or("(null)") +
            ", error:" + describe(error),
        false);
    reportError(error);
}

void STVRsyncUpdateTransaction::raiseErrorWithDescription(const std::string& description,
                                                          bool gone) {
    // A file that is no longer at its path was moved or deleted meanwhile; one that is there
    // but cannot be read or described is the user's to look at.
    gone = gone &&
           (description == kFileHasDisappeared || description == kCanNotGetFileModificationDate);
    raiseError(uploadError(2, description), gone);
}

void STVRsyncUpdateTransaction::reportError(const STVError& error) {
    // Before begin the record is not the upload's yet (start refused the file on its thread).
    if (begun_ && record_.stage != Stage::Resting)
        record_.enter(Stage::Resting, describe(error), deviceId());
    OnError onError;
    {
        std::lock_guard guard(wiring_);
        onError = onError_;
    }
    onError(error);
}

void STVRsyncUpdateTransaction::raiseSuccess() {
    removeTransactionState();
    synchronized_.store(true);
    removeDelta();
    enter(Stage::Done);
    OnSuccess onSuccess;
    {
        std::lock_guard guard(wiring_);
        onSuccess = onSuccess_;
    }
    onSuccess();
}

void STVRsyncUpdateTransaction::removeDelta() {
    discard(std::exchange(record_.delta, std::nullopt));
}

void STVRsyncUpdateTransaction::cancelOperation() {
    std::optional<std::string> request;
    {
        std::lock_guard guard(wiring_);
        running_.store(false);
        platform::Scheduler::cancel(pendingStep_);
        request = std::exchange(serviceOperationId_, std::nullopt);
    }
    service_.cancelRequestWithID(request);
}
