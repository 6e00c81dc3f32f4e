/*
 * Turns findings about files into journal rows and settles those rows once an operation has
 * finished. The watcher's calls build entries with `entryFor` and, except for a single scanned
 * file, store them at once and return whether that worked. The dispatcher's calls are handed to
 * `performSelector` instead, so they give no result and capture their arguments by value. Beside
 * the journal runs the feed: places on the volume are collected, held back while `feedHeld_` is
 * set, and turned into local paths only when they are passed on. The connection must be set before
 * any call that reaches the database.
 */
#include "agent/watch/STVFileEventGenerator.h"

#include <optional>
#include <utility>

#include "agent/database/ConfirmedSequence.h"
#include "agent/database/NoPlace.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/database/STVFileMovingInformation.h"
#include "agent/database/STVFileUpdateInformation.h"
#include "common/MountPoints.h"

// Copies the id and path the file carries at this moment, so a caller that needs another path, as
// for a move, sets it on the entry afterwards.
STVEventJournalEntry STVFileEventGenerator::entryFor(const char* type,
                                                     const STVDrivenFile& file) const {
    STVEventJournalEntry entry;
    entry.setEventType(std::string(type));
    // Traced, so that a step of the clock is seen here first and the rows dated ahead of it are
    // dated back before this one is written (see STVDBEventJournalTableHandler).
    entry.setEventDate(FileDate::of(clock_->tracedDate()));
    entry.setFileId(file.file_id());
    entry.setPath(file.filePath());
    entry.setRetryCount(0);
    return entry;
}

std::optional<std::string> STVFileEventGenerator::mountPoint() const {
    const auto device = dataBaseConnection_->deviceHandler()->getDeviceEntry();
    // Two cases end without a mount point: no device row, which passes silently, and a row without
    // a volume, which is noted.
    const auto volume = device ? device->volume() : std::nullopt;
    if (!volume) {
        if (device) no_place::noteDevice(device->deviceId());
        return std::nullopt;
    }
    return volume->mountPoint();
}

// Null files are skipped, and so are folders unless `withFolders` is set. With two files and one
// folder and `withFolders` false, two entries are built and the handler must report 2 for the
// batch to count as stored.
bool STVFileEventGenerator::addEntries(const char* type, const Files& files, bool withFolders) {
    std::vector<STVEventJournalEntry> entries;
    for (const auto& file : files) {
        if (file && (withFolders || !file->is_folder())) entries.push_back(entryFor(type, *file));
    }
    // A batch of nothing but folders or nulls is a success: there was no row to write, and false
    // would tell the watcher that a change was lost.
    if (entries.empty()) return true;
    return dataBaseConnection_->eventJournalHandler()->addEventJournalEntries(entries) ==
           static_cast<int>(entries.size());
}

// The feed comes before the folder check, so a folder's path is fed although it gets no row. The
// entry is built now, with the present date and path, and only its writing is queued; a failed
// write is not reported here.
void STVFileEventGenerator::fileWasScanned(const File& file) {
    feedPathsOf({file});
    if (file->is_folder()) return;
    auto entry = entryFor(kEventTypeScanned, *file);
    performSelector(
        [this, entry]() mutable {
            dataBaseConnection_->eventJournalHandler()->addEventJournalEntry(entry);
        },
        false);
}

bool STVFileEventGenerator::fileWasCreated(const File& file) {
    // Fed whatever becomes of the row: the path goes out even when the write below returns false.
    feedPathsOf({file});
    if (file->is_folder()) return true;
    auto entry = entryFor(kEventTypeCreated, *file);
    return dataBaseConnection_->eventJournalHandler()->addEventJournalEntry(entry);
}

bool STVFileEventGenerator::fileWasChanged(const File& file) {
    if (file->is_folder()) return true;
    auto entry = entryFor(kEventTypeChanged, *file);
    return dataBaseConnection_->eventJournalHandler()->addEventJournalEntry(entry);
}

bool STVFileEventGenerator::fileWasDeleted(const File& file) {
    auto entry = entryFor(kEventTypeDeleted, *file);
    return dataBaseConnection_->eventJournalHandler()->addEventJournalEntry(entry);
}

// The file must still carry its old path here, since that becomes the entry's original path while
// the destination comes from the information. For a move from a/x to b/x the row holds path b/x
// and original path a/x.
bool STVFileEventGenerator::fileWasMoved(const STVFileMovingInformation& information) {
    const auto& moved = information.drivenFile();
    if (!moved) return true;
    auto entry = entryFor(kEventTypeRenamed, *moved);
    entry.setPath(information.destinationDBPath());
    entry.setOriginalPath(moved->filePath());
    return dataBaseConnection_->eventJournalHandler()->addEventJournalEntry(entry);
}

bool STVFileEventGenerator::filesWasDeleted(const Files& files) {
    return addEntries(kEventTypeDeleted, files, true);
}

bool STVFileEventGenerator::filesWereCreated(const Files& files) {
    return addEntries(kEventTypeCreated, files, false);
}

bool STVFileEventGenerator::filesWereChanged(const Files& files) {
    return addEntries(kEventTypeChanged, files, false);
}

bool STVFileEventGenerator::filesWereScanned(const Files& files) {
    const bool stored = addEntries(kEventTypeScanned, files, false);
    // Takes the whole batch, so folders left out of the journal are fed too, and a failed write
    // does not stop it.
    feedPathsOf(files);
    return stored;
}

void STVFileEventGenerator::filesMovedOrRemoved(const Files& files) {
    feedPathsOf(files);
}

void STVFileEventGenerator::holdFeed() {
    feedHeld_ = true;
}

// The hold is a single flag, not a count: one release ends it however often it was set. The list
// is emptied before the feed runs, so no held path is fed twice by a later release.
void STVFileEventGenerator::releaseFeed() {
    feedHeld_ = false;
    feedPlaces(std::exchange(heldPlaces_, {}));
}

// What is held are places on the volume, not local paths; the mount point is looked up at release.
// Without a feed function nothing is kept.
void STVFileEventGenerator::feedPathsOf(const Files& files) {
    if (!feed_) return;
    std::vector<std::string> places;
    for (const auto& file : files) {
        if (file && file->filePath()) places.push_back(*file->filePath());
    }
    if (feedHeld_)
        heldPlaces_.insert(heldPlaces_.end(), places.begin(), places.end());
    else
        feedPlaces(places);
}

void STVFileEventGenerator::feedPlaces(const std::vector<std::string>& places) const {
    if (!feed_ || places.empty()) return;
    // The device's row is read once for them all.
    const auto mount = mountPoint();
    // The places are dropped here, not kept for a later try.
    if (!mount) return;
    std::vector<std::string> paths;
    for (const auto& place : places) {
        if (auto path = MountPoints::stringByAddingMountPoint(place, *mount))
            paths.push_back(std::move(*path));
    }
    if (!paths.empty()) feed_(std::move(paths));
}

std::optional<std::string> STVFileEventGenerator::fullPathForFileId(const std::string& fileId) {
    // The box stays without a result when the row is unknown or no full path can be made for it.
    return performForResult<std::string>([this, fileId](SheduledArg& box) {
        auto& files = *dataBaseConnection_->fileHandler();
        auto file = files.fileWithFileID(fileId);
        if (auto path = file ? files.fullFilePathForFile(*file) : std::nullopt)
            box.setResult(std::move(*path));
    });
}

void STVFileEventGenerator::updateRetryCountWithEventId(const std::string& eventId) {
    performSelector(
        [this, eventId] {
            dataBaseConnection_->eventJournalHandler()->incrementRetryCountForEventWithEventid(
                eventId);
        },
        false);
}

void STVFileEventGenerator::restEventWithEventId(const std::string& eventId) {
    performSelector(
        [this, eventId] {
            dataBaseConnection_->eventJournalHandler()->restEventWithEventid(eventId);
        },
        false);
}

void STVFileEventGenerator::removeEvent(const STVEventJournalEntry& entry) {
    performSelector(
        [this, entry] { dataBaseConnection_->eventJournalHandler()->removeEvent(entry); }, false);
}

void STVFileEventGenerator::removeFileWithFileId(const std::string& fileId) {
    performSelector([this, fileId] { removeSubtree(fileId); }, false);
}

void STVFileEventGenerator::afterPendingSteps(std::function<void()> then) {
    // Whoever waits for the steps must hear of them even when they never run: a thread that
    // ends drops its queued calls unrun, and then the last owner of the call runs `then`.
    struct RunOnce {
        std::function<void()> then;
        ~RunOnce() {
            if (then) then();
        }
    };
    // Shared, because the queued call may be copied: all copies hold one `RunOnce`, so its
    // destructor runs only after the last of them is gone.
    auto once = std::make_shared<RunOnce>();
    once->then = std::move(then);
    // Emptying the member before the call leaves the destructor nothing to run, so `then` runs
    // once. It must hold a function, as it is called here unchecked.
    performSelector([once] { std::exchange(once->then, nullptr)(); }, false);
}

// For A holding B holding C, the calls go down to C first and rows are removed in the order C, B,
// A. It opens no transaction itself; `eventFinished` calls it inside one.
void STVFileEventGenerator::removeSubtree(const std::string& fileId) {
    // A folder row cannot go while a folder row lies in it: the folders below go first, deepest
    // first, each taking its files and their journal rows with it.
    auto& files = *dataBaseConnection_->fileHandler();
    for (const auto& child : files.filesWithParentID(fileId)) {
        if (child->is_folder() && child->file_id()) removeSubtree(*child->file_id());
    }
    files.removeFileWithID(fileId);
}

void STVFileEventGenerator::updateInfoForFileWithId(
    const std::string& fileId, std::shared_ptr<STVFileUpdateInformationSource> infoSource) {
    performSelector(
        [this, information = STVFileUpdateInformation(fileId, std::move(infoSource))] {
            dataBaseConnection_->fileHandler()->updateFile(information);
        },
        false);
}

// Three outcomes: "Backup" updates the file's row, the deleted type removes the row with its
// subtree, and any other type only takes the entry out of the journal.
void STVFileEventGenerator::eventFinished(
    const STVEventJournalEntry& entry, std::shared_ptr<STVFileUpdateInformationSource> infoSource,
    const std::string& type) {
    // What an operation leaves behind (the file's row brought up to date, or removed, and the
    // journal row gone) is one durable commit rather than one for each.
    std::optional<STVFileUpdateInformation> update;
    // Built before queueing, so the step owns what it needs from the source after this call has
    // returned.
    if (type == "Backup") update.emplace(entry.fileId().value_or(""), std::move(infoSource));
    const bool deleted = type == kEventTypeDeleted;
    performSelector(
        [this, entry, update = std::move(update), deleted] {
            // Nothing is settled without it: the journal row stays, and is taken again.
            STVDatabaseTransaction transaction(*dataBaseConnection_->databaseHandler());
            if (!transaction.began()) return;
            if (update) dataBaseConnection_->fileHandler()->updateFile(*update);
            if (deleted) removeSubtree(entry.fileId().value_or(""));
            dataBaseConnection_->eventJournalHandler()->removeEvent(entry);
            // How far the service confirmed goes with the file, and then off the volume.
            if (confirmed_) confirmed_->settling();
            const bool stored = transaction.commit();
            // A nested transaction's commit is not final, as the outer one can still be rolled
            // back; so only a stored, outermost commit is reported as settled.
            if (confirmed_) confirmed_->settled(stored && !transaction.nested());
        },
        false);
}
