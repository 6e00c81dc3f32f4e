#include "agent/backup/STVEventWatcher.h"

#include <set>
#include <string>

#include "agent/backup/FileContent.h"
#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "common/MountPoints.h"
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

void STVEventWatcher::removeEvent(const STVEventJournalEntry& event) {
    if (eventJournalAccessor_) eventJournalAccessor_->removeEvent(event);
}

void STVEventWatcher::doIdle() {
    const int32_t count = delegate_ ? delegate_->countOfEventsToFind() : 0;
    if (count < 1) {
        sleep();
        return;
    }
    auto* accessor = eventJournalAccessor_;
    auto* connection = databaseConnection_;
    if (!accessor || !connection) return;
    // Rows removed, and rows of files still being written, leave room: the pass goes on with
    // the next ones, up to a bound. Rows handed over stay in the journal until their work
    // ends; no row is looked at twice in a pass.
    std::set<std::string> seen;
    std::size_t handedOver = 0;
    for (int round = 0; round < kMergeRounds; ++round) {
        const auto events =
            accessor->getEventsSinceDate(date_, count + static_cast<int32_t>(seen.size()));
        if (!events) return;
        bool progressed = false;
        for (const auto& event : *events) {
            const std::string id = event.eventJournalId().value_or("");
            if (!seen.insert(id).second) continue;
            progressed = true;
            const auto outcome = processEvent(event, *accessor, *connection);
            if (outcome == Outcome::HandedOver) ++handedOver;
            if (outcome == Outcome::Removed) seen.erase(id);
        }
        if (!progressed || handedOver >= static_cast<std::size_t>(count)) return;
    }
}

bool STVEventWatcher::isMadeAgain(const STVEventJournalEntry& deletion,
                                  STVDeviceDatabaseConnection& connection) {
    if (!deletion.path() || !deletion.eventDate()) return false;
    auto now = connection.fileHandler()->fileWithPath(*deletion.path());
    if (!now || !now->file_id() || now->file_id() == deletion.fileId() || now->is_folder())
        return false;
    // A folder is deleted at the service with all it holds: its deletion always goes.
    auto before = connection.fileHandler()->fileWithFileID(deletion.fileId().value_or(""));
    if (!before || before->is_folder()) return false;
    return connection.eventJournalHandler()->isThereLaterBackupEventForFileId(
        *now->file_id(), *deletion.eventDate(), "");
}

STVEventWatcher::Outcome STVEventWatcher::processEvent(const STVEventJournalEntry& event,
                                                       IEventJournalAccessor& accessor,
                                                       STVDeviceDatabaseConnection& connection) {
    const std::string type = event.eventType().value_or("");
    const std::string fileId = event.fileId().value_or("");
    if (type != kEventTypeDeleted && event.eventDate()) {
        const auto deletions = accessor.deletedEventsWithFileId(fileId, *event.eventDate());
        if (deletions && !deletions->empty()) {
            accessor.removeEvent(event);
            return Outcome::Removed;
        }
    }
    // A file deleted and then made again at the same path (saved by deleting and writing anew,
    // or moved away and back) is not deleted at the service: the new file's own upload sends
    // its delta over the service's copy.
    if (type == kEventTypeDeleted && isMadeAgain(event, connection)) {
        accessor.removeEvent(event);
        return Outcome::Removed;
    }
    // Of the rows waiting to upload one file only the last is sent: it sends the file as it is
    // then, which is all the earlier ones would have sent.
    if (causesBackup(type) && event.eventDate() &&
        connection.eventJournalHandler()->isThereLaterBackupEventForFileId(
            fileId, *event.eventDate(), event.eventJournalId().value_or(""))) {
        accessor.removeEvent(event);
        return Outcome::Removed;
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
        return Outcome::Removed;
    }
    file->setFilePath(connection.fileHandler()->fullFilePathForFile(*file));
    if (causesBackup(type) && isBeingWritten(*file, connection)) return Outcome::Waits;
    if (delegate_) delegate_->eventWatcherFoundEvent(*this, event, *file);
    return Outcome::HandedOver;
}

// Writes move the modification date on; one that is recent tells of a file still being written,
// which is sent once it has settled rather than again and again while it grows.
bool STVEventWatcher::isBeingWritten(const STVDrivenFile& file,
                                     STVDeviceDatabaseConnection& connection) const {
    auto device = connection.deviceHandler()->getDeviceEntry();
    if (!device || !device->mountPoint() || !file.filePath()) return false;
    auto onDisk = FileContent::of(
        MountPoints::stringByAddingMountPoint(*file.filePath(), *device->mountPoint()));
    if (!onDisk) return false;
    // A date in the future (a file from elsewhere, a clock put back) tells nothing.
    const auto age = date() - onDisk->modified;
    return age < kSettleTime && age > -std::chrono::seconds(1);
}
