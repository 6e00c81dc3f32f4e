#include "agent/backup/STVEventDispatcher.h"

#include <utility>

#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVBackupOperation.h"
#include "agent/backup/STVEventWatcher.h"
#include "agent/backup/STVFileDeleteOperation.h"
#include "agent/backup/STVFileRenameOperation.h"
#include "agent/backup/STVOperationManager.h"
#include "agent/database/STVFileUpdateInformationSource.h"
#include "agent/watch/IEventDispatcherDelegate.h"
#include "common/STVLogger.h"

namespace {

bool causesBackupOperation(const std::string& type) {
    return type == kEventTypeCreated || type == kEventTypeChanged || type == kEventTypeScanned;
}

}  // namespace

std::optional<STVEventDispatcher::Places> STVEventDispatcher::placesOf(
    const STVEventJournalEntry& event, const STVDrivenFile& file) {
    const std::string type = event.eventType().value_or("");
    std::optional<VolumePath> at;
    std::optional<VolumePath> from;
    if (causesBackupOperation(type)) {
        // Where the file is now, not where it was when its change was recorded: the journal
        // watcher hands an upload over once the service knows of every move that led there. A
        // file row without a path (a deleted one) names no file to read, whatever the row says.
        at = placeInRow(file.filePath());
    } else if (type == kEventTypeRenamed) {
        at = event.place();
        from = event.originalPlace();
        if (!from) return std::nullopt;
    } else if (type == kEventTypeDeleted) {
        at = event.place();
    }
    if (!at) return std::nullopt;
    return Places{std::move(*at), std::move(from)};
}

STVEventDispatcher::STVEventDispatcher(std::string deviceId, std::weak_ptr<STVClient> client)
    : deviceId_(std::move(deviceId)),
      client_(std::move(client)),
      backupEventProcessor_(&STVBackupEventProcessor::defaultProcessor()) {}

STVEventDispatcher::~STVEventDispatcher() {
    // The cancelled operations report their end; the manager holds its delegate weakly, so none
    // of it reaches a dispatcher going away.
    if (operationManager_) operationManager_->cancelAllOperations();
}

void STVEventDispatcher::setOperationManager(std::shared_ptr<STVOperationManager> manager) {
    operationManager_ = std::move(manager);
}

void STVEventDispatcher::setDelegate(std::weak_ptr<IEventDispatcherDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void STVEventDispatcher::setEventWatcher(std::shared_ptr<STVEventWatcher> watcher) {
    eventWatcher_ = std::move(watcher);
}

void STVEventDispatcher::setDeviceEntry(STVDeviceEntry entry) {
    volume_ = MountedVolume(entry.mountPoint().value_or(""));
    deviceEntry_ = std::move(entry);
}

void STVEventDispatcher::setBackupEventProcessor(STVBackupEventProcessor* processor) {
    backupEventProcessor_ = processor;
}

std::shared_ptr<STVOperation> STVEventDispatcher::makeOperation(const STVEventJournalEntry& event,
                                                                const STVDrivenFile& file,
                                                                const MountedVolume& volume) {
    const std::string type = event.eventType().value_or("");
    const auto places = placesOf(event, file);
    if (!places) return nullptr;
    if (causesBackupOperation(type)) {
        auto operation = std::make_shared<STVBackupOperation>();
        operation->setPlace(volume, places->at);
        operation->setDeviceId(deviceId_);
        operation->setClient(client_.lock());
        operation->setStoredContent(file.md5(), file.size(), file.modify_date(),
                                    file.synchronized());
        return operation;
    }
    if (type == kEventTypeRenamed) {
        auto operation = std::make_shared<STVFileRenameOperation>();
        operation->setClient(client_.lock());
        operation->setDbFileOldPath(*places->from);
        operation->setPlace(volume, places->at);
        operation->setDeviceId(deviceId_);
        return operation;
    }
    if (type == kEventTypeDeleted) {
        auto operation = std::make_shared<STVFileDeleteOperation>();
        operation->setPlace(volume, places->at);
        operation->setDeviceId(deviceId_);
        operation->setClient(client_.lock());
        return operation;
    }
    return nullptr;
}

std::shared_ptr<STVOperation> STVEventDispatcher::operationWithEvent(
    const STVEventJournalEntry& event, const STVDrivenFile& file) {
    const std::string fileId = event.fileId().value_or("");
    if (event.eventType() == kEventTypeDeleted) {
        if (auto manager = operationManager()) manager->cancelFileOperationsWithFileId(fileId);
    }
    auto operation = makeOperation(event, file, volume_);
    if (!operation) return nullptr;
    operation->setFileId(fileId);
    operation->setEventId(event.eventJournalId().value_or(""));
    std::lock_guard lock(mappingMutex_);
    forgetEndedOperationsLocked();
    operationToEventJournalEntryMapping_[operation.get()] = Record{event, file, operation};
    return operation;
}

void STVEventDispatcher::forgetEndedOperationsLocked() {
    std::erase_if(operationToEventJournalEntryMapping_, [](const auto& entry) {
        auto operation = entry.second.operation.lock();
        return !operation || operation->isFinished();
    });
}

int32_t STVEventDispatcher::countOfEventsToFind() {
    auto manager = operationManager();
    // Without a queue nothing could take the rows.
    if (!manager) return 0;
    std::lock_guard lock(mappingMutex_);
    return kOperationsQueued - static_cast<int32_t>(manager->countOfOperationsInQueue());
}

bool STVEventDispatcher::isEventInProcess(const STVEventJournalEntry& event) {
    const std::string id = event.eventJournalId().value_or("");
    const std::string fileId = event.fileId().value_or("");
    std::lock_guard lock(mappingMutex_);
    forgetEndedOperationsLocked();
    for (const auto& [operation, record] : operationToEventJournalEntryMapping_) {
        if (record.event.eventJournalId() == id || record.event.fileId() == fileId) return true;
    }
    for (const auto& [settling, settlingFileId] : settlingEvents_) {
        if (settling == id || settlingFileId == fileId) return true;
    }
    return false;
}

void STVEventDispatcher::eventWatcherFoundEvent(STVEventWatcher&, const STVEventJournalEntry& event,
                                                const STVDrivenFile& file) {
    {
        std::lock_guard lock(mappingMutex_);
        forgetEndedOperationsLocked();
        for (const auto& [operation, record] : operationToEventJournalEntryMapping_) {
            if (record.event.eventJournalId() == event.eventJournalId()) return;
        }
        if (settlingEvents_.count(event.eventJournalId().value_or(""))) return;
    }
    if (event.retryCount() >= kMaxRetryCount) {
        removeEvent(event);
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, workerDeviceId(),
            "Max retry count exceeded for file '" + event.path().value_or("") + "'", true);
        return;
    }
    auto delegate = this->delegate();
    // A move is sent even so: the deletion that overtook it names the path it leads to.
    if (delegate && event.eventDate() && event.eventType() != kEventTypeRenamed &&
        delegate->deletedEventIsExistWithFileId(event.fileId().value_or(""), *event.eventDate())) {
        removeEvent(event);
        return;
    }
    // A row that names no place, or an upload of a file row without one (a deleted file), makes
    // no operation: it goes, with a line that says why, rather than work at some other place.
    if (!placesOf(event, file)) {
        removeEvent(event);
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelWarn, workerDeviceId(),
            "Event was removed because it names no place to work at: " +
                event.eventType().value_or("") + " row '" + event.eventJournalId().value_or("") +
                "' of file '" + event.fileId().value_or("") + "'",
            true);
        return;
    }
    auto operation = operationWithEvent(event, file);
    auto manager = operationManager();
    if (!operation || !manager) {
        if (operation) {
            std::lock_guard lock(mappingMutex_);
            operationToEventJournalEntryMapping_.erase(operation.get());
        } else {
            removeEvent(event);
        }
        return;
    }
    manager->addOperation(std::move(operation));
}

void STVEventDispatcher::operationManagerDidFinishExecuteOperation(
    STVOperationManager&, STVOperation& operation, const std::optional<STVError>& error) {
    if (const auto* backup = dynamic_cast<const STVBackupOperation*>(&operation)) {
        if (backupEventProcessor_) backupEventProcessor_->fileBackuped(backup->fsPath());
    }
    std::optional<Record> record;
    {
        std::lock_guard lock(mappingMutex_);
        auto found = operationToEventJournalEntryMapping_.find(&operation);
        if (found == operationToEventJournalEntryMapping_.end()) return;
        record = std::move(found->second);
        operationToEventJournalEntryMapping_.erase(found);
    }
    auto delegate = this->delegate();
    auto infoSource = std::dynamic_pointer_cast<STVFileUpdateInformationSource>(
        operation.weak_from_this().lock());
    if (operation.isCancelled()) {
        if (!operation.finishedSuccessful()) return;
        if (delegate) delegate->eventFinished(record->event, infoSource, operation.operationName());
        fireWatcherNowAndOnceSettled(record->event);
        return;
    }
    // The operation queued behind a failed one goes back to the journal: the rows are taken
    // again in their order, so the service never hears of a later change before an earlier one
    // that failed (a move into a folder before the move that made it). The report comes before
    // the next operation may start.
    if (!operation.finishedSuccessful()) {
        if (auto manager = operationManager()) manager->cancelWaitingOperations();
    }
    if (operation.finishedSuccessful()) {
        if (delegate) delegate->eventFinished(record->event, infoSource, operation.operationName());
    } else if (error && error->domain() == kSTVServiceErrorDomain && error->code() == 2) {
        // The row stays as it is; the next attempt waits, on the watcher's clock, not here.
        fireWatcher(kNetworkFailureHold);
        return;
    } else if (error && error->domain() == kSTVEventErrorDomain && error->code() == 0) {
        removeEvent(record->event);
    } else if (error) {
        if (delegate)
            delegate->updateRetryCountWithEventId(record->event.eventJournalId().value_or(""));
    }
    fireWatcherNowAndOnceSettled(record->event);
}

void STVEventDispatcher::fireWatcherNowAndOnceSettled(const STVEventJournalEntry& event) {
    const std::string id = event.eventJournalId().value_or("");
    {
        std::lock_guard lock(mappingMutex_);
        settlingEvents_.emplace(id, event.fileId().value_or(""));
    }
    // The next operation starts now: the row after it is looked for while it runs.
    fireWatcher(std::chrono::seconds(0));
    // The writer's steps run in order on its thread: this one runs after the row's.
    // Held weakly: the step runs on the writer's thread, maybe after the dispatcher has gone.
    auto settled = [weak = weak_from_this(), id] {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mappingMutex_);
            self->settlingEvents_.erase(id);
        }
        // Rows of the settled file may be taken now, where the queue has room for them.
        if (self->countOfEventsToFind() > 0) self->fireWatcher(std::chrono::seconds(0));
    };
    if (auto delegate = this->delegate())
        delegate->afterPendingSteps(std::move(settled));
    else
        settled();
}

void STVEventDispatcher::removeEvent(const STVEventJournalEntry& event) {
    if (auto delegate = this->delegate()) delegate->removeEvent(event);
}

void STVEventDispatcher::fireWatcher(std::chrono::seconds after) {
    if (auto watcher = eventWatcher()) watcher->fireAfter(after);
}
