#include "agent/backup/STVEventWatcher.h"

#include <set>
#include <string>

#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "common/STVLogger.h"

namespace {

bool causesBackup(const std::string& type) {
    return type == kEventTypeCreated || type == kEventTypeChanged || type == kEventTypeScanned;
}

}  // namespace

STVEventWatcher::STVEventWatcher() = default;

STVEventWatcher::~STVEventWatcher() {
    stop();
}

IEventJournalAccessor* STVEventWatcher::eventJournalAccessor() const {
    std::lock_guard lock(mutex_);
    return eventJournalAccessor_;
}

void STVEventWatcher::setEventJournalAccessor(IEventJournalAccessor* accessor) {
    std::lock_guard lock(mutex_);
    eventJournalAccessor_ = accessor;
}

STVDeviceDatabaseConnection* STVEventWatcher::databaseConnection() const {
    std::lock_guard lock(mutex_);
    return databaseConnection_;
}

void STVEventWatcher::setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
    std::lock_guard lock(mutex_);
    databaseConnection_ = connection;
}

void STVEventWatcher::removeEvent(const STVEventJournalEntry& event) {
    if (auto* accessor = eventJournalAccessor()) accessor->removeEvent(event);
}

void STVEventWatcher::doIdle() {
    auto* delegate = delegate_.load();
    const int32_t count = delegate ? delegate->countOfEventsToFind() : 0;
    if (count < 1) {
        sleep();
        return;
    }
    auto* accessor = eventJournalAccessor();
    auto* connection = databaseConnection();
    if (!accessor || !connection) return;
    // Rows removed leave room: the pass goes on with the next ones, up to a bound. Rows handed
    // over stay in the journal until their work ends, and are not handed over twice.
    std::set<std::string> handedOver;
    for (int round = 0; round < kMergeRounds; ++round) {
        const auto events =
            accessor->getEventsSinceDate(date_, count + static_cast<int32_t>(handedOver.size()));
        if (!events || events->empty()) return;
        bool removed = false;
        for (const auto& event : *events) {
            const std::string id = event.eventJournalId().value_or("");
            if (handedOver.count(id)) continue;
            if (processEvent(event, *accessor, *connection))
                handedOver.insert(id);
            else
                removed = true;
        }
        if (!removed || handedOver.size() >= static_cast<std::size_t>(count)) return;
    }
}

bool STVEventWatcher::processEvent(const STVEventJournalEntry& event,
                                   IEventJournalAccessor& accessor,
                                   STVDeviceDatabaseConnection& connection) {
    const std::string type = event.eventType().value_or("");
    const std::string fileId = event.fileId().value_or("");
    if (type != kEventTypeDeleted && event.eventDate()) {
        const auto deletions = accessor.deletedEventsWithFileId(fileId, *event.eventDate());
        if (deletions && !deletions->empty()) {
            accessor.removeEvent(event);
            return false;
        }
    }
    // Of the rows waiting to upload one file only the last is sent: it sends the file as it is
    // then, which is all the earlier ones would have sent.
    if (causesBackup(type) && event.eventDate() &&
        connection.eventJournalHandler()->isThereLaterBackupEventForFileId(
            fileId, *event.eventDate(), event.eventJournalId().value_or(""))) {
        accessor.removeEvent(event);
        return false;
    }
    auto file = connection.fileHandler()->fileWithFileID(fileId);
    const bool folderForBackup = file && file->is_folder() && causesBackup(type);
    if (folderForBackup) {
        STVLogger::defaultLogger().logWithLevel(
            STVLogLevelError, workerDeviceId(),
            "Event that is causing backup can not refer to a folder, but it actually did", true);
    }
    if (!file || folderForBackup) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, workerDeviceId(),
                                                "Event was removed because it is invalid.", true);
        accessor.removeEvent(event);
        return false;
    }
    file->setFilePath(connection.fileHandler()->fullFilePathForFile(*file));
    if (auto* delegate = delegate_.load()) delegate->eventWatcherFoundEvent(*this, event, *file);
    return true;
}
