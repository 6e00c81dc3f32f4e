#include "agent/backup/STVEventWatcher.h"

#include <optional>
#include <set>
#include <string>

#include "agent/backup/FileContent.h"
#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"
#include "platform/FreeMemory.h"

namespace {

bool causesBackup(const std::string& type) {
    return type == kEventTypeCreated || type == kEventTypeChanged || type == kEventTypeScanned;
}

// Where the row's change is at the service: the path, and the path a move came from.
std::vector<VolumePath> placesOf(const STVEventJournalEntry& event) {
    std::vector<VolumePath> places;
    for (auto place : {event.place(), event.originalPlace()}) {
        if (place) places.push_back(std::move(*place));
    }
    return places;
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
    Pass pass;
    std::size_t handedOver = 0;
    bool bounded = true;
    for (int round = 0; round < kMergeRounds; ++round) {
        const auto events =
            accessor->getEventsSinceDate(date_, count + static_cast<int32_t>(pass.seen.size()));
        if (!events) break;
        if (round == 0) noteJournalEmpty(events->empty());
        bool progressed = false;
        for (const auto& event : *events) {
            const std::string id = event.eventJournalId().value_or("");
            if (!pass.seen.insert(id).second) continue;
            progressed = true;
            if (pass.holdsBack(event) || (delegate_ && delegate_->isEventInProcess(event))) {
                pass.holdBack(event);
                continue;
            }
            if (processEvent(event, *accessor, *connection, pass) == Outcome::HandedOver)
                ++handedOver;
        }
        if (!progressed || handedOver >= static_cast<std::size_t>(count)) {
            bounded = false;
            break;
        }
    }
    removeOvertaken(*accessor, pass);
    // The bound ended a pass that still found rows to remove or leave: the next one comes at
    // once rather than after the wait.
    if (bounded) fireAfter(Duration::zero());
}

bool STVEventWatcher::Pass::holdsBack(const STVEventJournalEntry& event) const {
    if (heldBack.empty()) return false;
    for (const auto& place : placesOf(event)) {
        // The place itself, or a folder above it.
        for (VolumePath at = place;; at = at.parent()) {
            if (heldBack.count(at.text())) return true;
            if (at.isRoot()) break;
        }
        // A place inside it.
        const std::string inside = place.isRoot() ? "/" : place.text() + "/";
        const auto next = heldBack.lower_bound(inside);
        if (next != heldBack.end() && next->starts_with(inside)) return true;
    }
    return false;
}

void STVEventWatcher::Pass::holdBack(const STVEventJournalEntry& event) {
    for (const auto& place : placesOf(event)) heldBack.insert(place.text());
}

void STVEventWatcher::noteJournalEmpty(bool empty) {
    // The journal ran dry: whatever the work on its rows (and on the events that made them) took
    // is free now, and an idle agent should not keep it.
    if (empty && journalHadRows_) platform::releaseFreeMemory();
    journalHadRows_ = !empty;
}

void STVEventWatcher::removeOvertaken(IEventJournalAccessor& accessor, Pass& pass) {
    if (pass.removed.empty()) return;
    accessor.removeEvents(pass.removed);
    // Gone from the journal, so no longer in the window of rows the pass fetches.
    for (const auto& event : pass.removed) pass.seen.erase(event.eventJournalId().value_or(""));
    pass.removed.clear();
}

bool STVEventWatcher::isMadeAgain(const STVEventJournalEntry& deletion,
                                  STVDeviceDatabaseConnection& connection) {
    const auto path = deletion.place();
    if (!path || !deletion.eventDate()) return false;
    auto& files = *connection.fileHandler();
    auto now = files.fileWithPath(*path);
    if (!now || !now->file_id() || now->file_id() == deletion.fileId()) return false;
    auto before = files.fileWithFileID(deletion.fileId().value_or(""));
    if (!before || !before->file_id() || before->is_folder() != now->is_folder()) return false;
    // A folder moved away and back: what lay in it has deletions of its own, each of which goes
    // unless its file is made again too.
    if (before->is_folder()) return true;
    if (!connection.eventJournalHandler()->isThereLaterBackupEventForFileId(
            *now->file_id(), *deletion.eventDate(), ""))
        return false;
    files.replaceDeletedFile(*before->file_id(), *now->file_id());
    return true;
}

STVEventWatcher::Outcome STVEventWatcher::processEvent(const STVEventJournalEntry& event,
                                                       IEventJournalAccessor& accessor,
                                                       STVDeviceDatabaseConnection& connection,
                                                       Pass& pass) {
    const std::string type = event.eventType().value_or("");
    const std::string fileId = event.fileId().value_or("");
    // The questions about a row that asks for an upload are read in one transaction: outside
    // one, every statement takes the file's lock and looks at the rollback journal anew. (The
    // other rows may write on the way.) It ends before the row is handed over.
    std::optional<STVDatabaseTransaction> reading;
    if (causesBackup(type))
        reading.emplace(*connection.databaseHandler(), STVDatabaseTransaction::Kind::Read);
    // An upload of a file deleted since has nothing to send, nor has a deletion followed by
    // another of the same file. A move has: the deletion is sent for the path the move leads
    // to, so the service must have been told of the move first. (Left to the dispatcher, each
    // such row would end a pass of its own.)
    if ((causesBackup(type) || type == kEventTypeDeleted) && event.eventDate()) {
        const auto deletions = accessor.deletedEventsWithFileId(fileId, *event.eventDate());
        if (deletions && !deletions->empty()) {
            pass.removed.push_back(event);
            return Outcome::Removed;
        }
    }
    // A file deleted and then made again at the same path (saved by deleting and writing anew,
    // or moved away and back) is not deleted at the service: its new row takes over what the
    // service holds, so that the same content is not sent again and other content travels as a
    // delta over the service's copy.
    if (type == kEventTypeDeleted) {
        // The move comes first, and its row must not go with the file's row the deletion of an
        // item made again removes; what is made at the deletion's place afterwards waits with
        // it. (An upload that waits for a move holds nothing back: it goes wherever the moves
        // lead, after them.)
        if (connection.eventJournalHandler()->isThereMoveOfFileId(fileId)) {
            pass.holdBack(event);
            return Outcome::Waits;
        }
        if (isMadeAgain(event, connection)) {
            pass.removed.push_back(event);
            return Outcome::Removed;
        }
    }
    // Of the rows waiting to upload one file only the last is sent: it sends the file as it is
    // then, which is all the earlier ones would have sent. A file that has kept changing for
    // too long is sent as it is now all the same, by its oldest row; the later ones stay.
    const bool overdue = causesBackup(type) && hasWaitedTooLong(fileId);
    if (causesBackup(type) && !overdue && event.eventDate() &&
        connection.eventJournalHandler()->isThereLaterBackupEventForFileId(
            fileId, *event.eventDate(), event.eventJournalId().value_or(""))) {
        noteWaiting(fileId);
        pass.removed.push_back(event);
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
        pass.removed.push_back(event);
        return Outcome::Removed;
    }
    // An upload goes to the path the file has now, which is where the service has it only once
    // it has been told of every move of the file and of the folders above it: until then it
    // waits, also when it came before them (it was tried and failed, or was still being written).
    if (causesBackup(type) &&
        connection.eventJournalHandler()->isThereMoveOfFileIdOrAFolderAboveIt(fileId))
        return Outcome::Waits;
    // A file row marked deleted has no name (read back, an empty one), and so no path: its
    // parent's is not its own.
    if (VolumePath::isName(file->name_long().value_or("")))
        file->setFilePath(connection.fileHandler()->fullFilePathForFile(*file));
    if (causesBackup(type) && !overdue && isBeingWritten(*file, connection)) {
        noteWaiting(fileId);
        return Outcome::Waits;
    }
    if (causesBackup(type)) noteSent(fileId, overdue);
    reading.reset();
    // The work handed over sees the journal without the rows this pass removed.
    removeOvertaken(accessor, pass);
    if (delegate_) delegate_->eventWatcherFoundEvent(*this, event, *file);
    return Outcome::HandedOver;
}

void STVEventWatcher::noteWaiting(const std::string& fileId) {
    if (waitingSince_.size() >= kMostFilesWaiting) waitingSince_.clear();
    waitingSince_.try_emplace(fileId, date());
}

void STVEventWatcher::noteSent(const std::string& fileId, bool overdue) {
    // Sent while still being written: the next copy is due one wait later, unless it rests.
    if (overdue) {
        waitingSince_[fileId] = date();
    } else {
        waitingSince_.erase(fileId);
    }
}

bool STVEventWatcher::hasWaitedTooLong(const std::string& fileId) const {
    const auto since = waitingSince_.find(fileId);
    return since != waitingSince_.end() && date() - since->second >= kLongestWaitForWrites;
}

// Writes move the modification date on; one that is recent tells of a file still being written,
// which is sent once it has settled rather than again and again while it grows.
bool STVEventWatcher::isBeingWritten(const STVDrivenFile& file,
                                     STVDeviceDatabaseConnection& connection) const {
    auto device = connection.deviceHandler()->getDeviceEntry();
    const auto place = placeInRow(file.filePath());
    if (!device || !device->mountPoint() || !place) return false;
    auto onDisk = FileContent::of(device->volume().toLocal(*place));
    return onDisk && onDisk->isBeingWritten(date());
}
