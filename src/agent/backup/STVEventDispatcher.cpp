#include "agent/backup/STVEventDispatcher.h"

#include <utility>

#include "agent/backup/OperationEnd.h"
#include "agent/backup/STVBackupEventProcessor.h"
#include "agent/backup/STVBackupOperation.h"
#include "agent/backup/STVEventWatcher.h"
#include "agent/backup/STVFileDeleteOperation.h"
#include "agent/backup/STVFileRenameOperation.h"
#include "agent/backup/STVOperationManager.h"
#include "agent/database/NoPlace.h"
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
    volume_ = entry.volume();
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
    if (!volume_) return nullptr;
    auto operation = makeOperation(event, file, *volume_);
    if (!operation) return nullptr;
    // The row's id and file are all its settling needs of it when the operation ends.
    operation->setFileId(fileId);
    operation->setEventId(event.eventJournalId().value_or(""));
    return operation;
}

int32_t STVEventDispatcher::countOfEventsToFind() {
    auto manager = operationManager();
    // Without a queue nothing could take the rows.
    if (!manager) return 0;
    const auto queued = static_cast<int32_t>(manager->countOfOperationsInQueue());
    return queued > kOperationsQueuedToRefill ? 0 : kOperationsQueued - queued;
}

bool STVEventDispatcher::isEventInProcess(const STVEventJournalEntry& event) {
    auto watcher = eventWatcher();
    return watcher && watcher->isOnItsWay(event, true);
}

void STVEventDispatcher::eventWatcherFoundEvent(STVEventWatcher& watcher,
                                                const STVEventJournalEntry& event,
                                                const STVDrivenFile& file) {
    if (watcher.isOnItsWay(event, false)) return;
    // The watcher removes the rows dropped in a pass together, and goes on with the next.
    const auto drop = [&](const std::string& why) { watcher.rowDropped(event, why); };
    if (event.retryCount() >= kMaxRetryCount) {
        drop("because it was tried " + std::to_string(event.retryCount()) + " times");
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, workerDeviceId(),
            "Max retry count exceeded for file '" + event.path().value_or("") + "'", true);
        return;
    }
    // A row that names no place, or an upload of a file row without one (a deleted file), makes
    // no operation: it goes, with a line that says why, rather than work at some other place.
    // The rows of a folder removed before they were sent share one line.
    if (!placesOf(event, file)) {
        watcher.rowDropped(
            event, "because it names no place to work at",
            STVEventWatcher::DropWarning{"Event was removed because it names no place to work at",
                                         file.parent_id().value_or("")});
        return;
    }
    auto manager = operationManager();
    // Without a queue the row waits for one; without a mount point, for the device row to be
    // given one: no file has a place until then.
    if (!manager) return;
    if (!volume_) {
        no_place::noteDevice(deviceEntry_.deviceId());
        return;
    }
    auto operation = operationWithEvent(event, file);
    if (!operation) {
        drop("because it makes no operation");
        return;
    }
    // The upload hears from the journal's writers, not from the database, whether its row was
    // overtaken while it runs.
    if (auto backup = std::dynamic_pointer_cast<STVBackupOperation>(operation))
        backup->setRowWatch(watcher.watchRow(event));
    watcher.rowQueued(event, operation);
    manager->addOperation(std::move(operation));
}

void STVEventDispatcher::operationManagerDidFinishExecuteOperation(
    STVOperationManager&, STVOperation& operation, const std::optional<STVError>& error) {
    if (const auto* backup = dynamic_cast<const STVBackupOperation*>(&operation)) {
        if (backupEventProcessor_) backupEventProcessor_->fileBackuped(backup->fsPath());
    }
    const std::string rowId = operation.eventId();
    if (rowId.empty()) return;
    STVEventJournalEntry row;
    row.setEventJournalId(rowId);
    row.setFileId(operation.fileId());
    const OperationEnd end = endOf(operation, error);
    // The operation queued behind one that did not succeed goes back to the journal: the rows
    // are taken again in their order, so the service never hears of a later change before an
    // earlier one that failed (a move into a folder before the move that made it). The report
    // comes before the next operation may start. (A cancelled one was stopped from outside,
    // which deals with the queue.)
    if (end != OperationEnd::Done && !operation.isCancelled()) {
        if (auto manager = operationManager()) manager->cancelWaitingOperations();
    }
    auto delegate = this->delegate();
    auto watcher = eventWatcher();
    // The service answered: the next network failure is the first of a new outage.
    if (end == OperationEnd::Done || end == OperationEnd::Obsolete || end == OperationEnd::Failed) {
        std::lock_guard lock(networkFailuresLock_);
        networkFailures_.reset();
    }
    switch (end) {
        case OperationEnd::Done:
            if (delegate)
                delegate->eventFinished(row,
                                        std::dynamic_pointer_cast<STVFileUpdateInformationSource>(
                                            operation.weak_from_this().lock()),
                                        operation.operationName());
            break;
        case OperationEnd::Obsolete:
            removeEvent(row);
            break;
        case OperationEnd::Failed:
            if (delegate) delegate->updateRetryCountWithEventId(rowId);
            break;
        case OperationEnd::Held:
            if (delegate) delegate->restEventWithEventId(rowId);
            break;
        case OperationEnd::RetryLater:
            // The row stays as it is, so nothing waits for the writer. After a network failure
            // the next attempt waits, on the watcher's clock, not here; a cancelled operation's
            // row waits for the next pass.
            if (watcher) watcher->rowEnded(rowId, end);
            if (isNetworkFailure(error)) {
                fireWatcher(networkFailureHold(error));
            } else if (!operation.isCancelled()) {
                fireWatcher(std::chrono::seconds(0));
            }
            return;
    }
    if (watcher) watcher->rowEnded(rowId, end);
    fireWatcherNowAndOnceSettled(rowId);
}

void STVEventDispatcher::fireWatcherNowAndOnceSettled(const std::string& rowId) {
    // The next operation starts now: the rows after it are looked for while it runs, once the
    // queue has run down.
    if (countOfEventsToFind() > 0) fireWatcher(std::chrono::seconds(0));
    // The writer's steps run in order on its thread: this one runs after the row's.
    // Held weakly: the step runs on the writer's thread, maybe after the dispatcher has gone.
    auto settled = [weak = weak_from_this(), rowId] {
        const auto self = weak.lock();
        if (!self) return;
        if (auto watcher = self->eventWatcher()) watcher->rowSettled(rowId);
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

void STVEventDispatcher::fireWatcher(std::chrono::milliseconds after) {
    if (auto watcher = eventWatcher()) watcher->fireAfter(after);
}

std::chrono::milliseconds STVEventDispatcher::networkFailureHold(
    const std::optional<STVError>& error) {
    std::optional<std::chrono::seconds> askedFor;
    if (error && error->userInfo()) {
        if (const auto* wait = error->userInfo()->find(kSTVServiceErrorRetryAfterKey))
            if (const auto seconds = wait->asInteger()) askedFor = std::chrono::seconds(*seconds);
    }
    std::lock_guard lock(networkFailuresLock_);
    return networkFailures_.nextInterval(true, askedFor);
}
