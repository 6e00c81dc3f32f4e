#include "agent/backup/STVEventWatcher.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/backup/STVOperation.h"
#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/STVDBEventJournalTableHandler.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDatabaseWrapper.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/workers/BoundedRead.h"
#include "common/STVLogger.h"
#include "common/VolumePath.h"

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
    const StateLines lines(*this);
    takeMessages();
    const int32_t count = delegate_ ? delegate_->countOfEventsToFind() : 0;
    if (count < 1) {
        sleep();
        return;
    }
    auto* accessor = eventJournalAccessor_;
    auto* connection = databaseConnection_;
    if (!accessor || !connection) return;
    // What the writers tell from before the first read on reaches the rows handed out in this
    // pass (watchRow): a commit that ended before a read is in what it read.
    struct Listening {
        STVEventWatcher& watcher;
        ~Listening() { watcher.listening_.reset(); }
    } listening{*this};
    if (notices_) listening_ = notices_->listen();
    // Rows dated ahead of now were written before the clock went back: they are due now.
    accessor->dateBackRowsDatedAhead();
    // Rows removed, and rows of files still being written, leave room: the pass goes on with
    // the next ones, up to a bound. Rows handed over stay in the journal until their work
    // ends; no row is looked at twice in a pass.
    looks_.nextPass();
    Pass pass;
    // What the delegate drops while it is handed a row goes with this pass's removals.
    struct Current {
        STVEventWatcher& watcher;
        ~Current() { watcher.pass_ = nullptr; }
    } current{*this};
    pass_ = &pass;
    for (const auto& [id, row] : rows_) {
        if (row.isOnItsWay()) pass.holders.push_back(id);
    }
    std::size_t handedOver = 0;
    bool bounded = true;
    // The rows on their way stay in the journal until their work ends, ahead of the rows due
    // now: the first window reaches past them, rather than a round being spent on each. Their
    // rows were read in full when they were handed over, and come back by id alone.
    const auto onTheirWay = static_cast<int32_t>(pass.holders.size());
    std::set<std::string> heldIds;
    const auto isHeld = [this, &heldIds](const std::string& id) {
        const auto found = rows_.find(id);
        if (found == rows_.end() || !found->second.isOnItsWay()) return false;
        heldIds.insert(id);
        return true;
    };
    std::optional<SQLiteDate> resting;
    for (int round = 0; round < kMergeRounds; ++round) {
        heldIds.clear();
        pass.read(*connection);
        // Each round reaches twice as far past the rows seen: rows that wait (for their writes,
        // or for a folder's deletion) stay in the journal ahead of the rest, and thousands of
        // them must not hide the rows behind them from every pass.
        const auto asked =
            count + (round == 0 ? onTheirWay : 2 * static_cast<int32_t>(pass.seen.size()));
        const auto events = accessor->getEventsSinceDate(date_, asked, isHeld);
        if (!events) break;
        // Rows written from now on bring a pass forward themselves (rowWritten); the date of
        // the next to come of age counts only once the rows due now have run out: until then,
        // a pass comes at every operation's end, and a window that reaches its bound is followed
        // by another round or pass.
        if (!resting && events->size() < static_cast<std::size_t>(asked))
            resting = accessor->earliestRestingEventDate();
        if (round == 0) {
            if (events->empty()) pass.reading.reset();
            noteJournalEmpty(events->empty());
        }
        // The files of the window's uploads are looked at meanwhile, all in one job.
        lookAhead(*events, *connection, pass, static_cast<std::size_t>(count) - handedOver);
        bool progressed = false;
        for (const auto& event : *events) {
            // No more than were asked for, however wide the window.
            if (handedOver >= static_cast<std::size_t>(count)) break;
            const std::string id = event.eventJournalId().value_or("");
            if (heldIds.count(id)) {
                // Came by id alone; its work ended while this pass handed a row over: it is
                // read in full by the next round or pass.
                const auto held = rows_.find(id);
                if (held == rows_.end() || !held->second.isOnItsWay()) continue;
            }
            if (!pass.seen.insert(id).second) continue;
            progressed = true;
            JournalRow* row = recordOf(event);
            if (!row) {
                log(STVLogLevelWarn, "Event was removed because it is invalid.", true);
                pass.removed.push_back(event);
                continue;
            }
            // Its work is on its way: it holds back the rows after it already.
            if (row->isOnItsWay()) continue;
            row->tries = event.retryCount();
            std::optional<std::string> heldBy;
            for (const auto& holderId : pass.holders) {
                const auto holder = rows_.find(holderId);
                if (holder != rows_.end() && (heldBy = waitsFor(*row, holder->second))) break;
            }
            if (heldBy) {
                setState(*row, JournalRow::State::HeldBack, *heldBy);
                pass.holders.push_back(row->id);
                continue;
            }
            if (processEvent(event, *row, *accessor, *connection, pass) == Outcome::HandedOver)
                ++handedOver;
            // The other connections' commits wait for a read to end: it ends once it has lasted
            // a while, and the next row's reads begin another.
            pass.endLongRead();
        }
        if (!progressed || handedOver >= static_cast<std::size_t>(count)) {
            bounded = false;
            break;
        }
    }
    pass.reading.reset();
    removeOvertaken(*accessor, pass);
    for (const auto& line : pass.warnings.lines()) log(STVLogLevelWarn, line, true);
    // The next rows come of age: the pass for them comes then, not at the next poll.
    if (resting) passOnceRested(accessor->untilRested(*resting));
    // The rows not looked at in this pass rest; beyond the bound, their records go.
    const bool tooMany = rows_.size() > kMostFilesWaiting;
    for (auto row = rows_.begin(); row != rows_.end();) {
        if (!row->second.isOnItsWay() && !pass.seen.count(row->first)) {
            if (tooMany) {
                row = rows_.erase(row);
                continue;
            }
            setState(row->second, JournalRow::State::Resting);
        }
        ++row;
    }
    // The bound ended a pass that still found rows to remove or leave: the next one comes at
    // once rather than after the wait.
    if (bounded) fireAfter(Duration::zero());
}

void STVEventWatcher::Pass::read(STVDeviceDatabaseConnection& connection) {
    if (reading) return;
    reading.emplace(*connection.databaseHandler(), STVDatabaseTransaction::Kind::Read);
    readSince = std::chrono::steady_clock::now();
}

void STVEventWatcher::Pass::endLongRead() {
    if (reading && std::chrono::steady_clock::now() - readSince >= kLongestRead) reading.reset();
}

JournalRow* STVEventWatcher::recordOf(const STVEventJournalEntry& event) {
    const std::string id = event.eventJournalId().value_or("");
    if (auto found = rows_.find(id); found != rows_.end()) return &found->second;
    auto row = JournalRow::of(event, date());
    if (!row) return nullptr;
    return &rows_.emplace(id, std::move(*row)).first->second;
}

void STVEventWatcher::setState(JournalRow& row, JournalRow::State state, std::string reason) {
    if (row.state == state && row.reason == reason) return;
    row.state = state;
    row.reason = std::move(reason);
    const StateLines lines(*this);
    // A pass of many rows writes a line every few thousand characters rather than one line.
    constexpr std::size_t kLongestLine = 4000;
    if (stateLines_.size() > kLongestLine) writeStateLines();
    stateLines_ += stateLines_.empty() ? "Journal " : "; ";
    stateLines_ += row.description();
}

void STVEventWatcher::writeStateLines() {
    if (stateLines_.empty()) return;
    STVLogger::defaultLogger().logWithLevel(STVLogLevelDebug, workerDeviceId(), stateLines_, false);
    stateLines_.clear();
}

void STVEventWatcher::log(unsigned level, const std::string& message, bool includeBacktrace) {
    writeStateLines();
    STVLogger::defaultLogger().logWithLevel(level, workerDeviceId(), message, includeBacktrace);
}

void STVEventWatcher::forget(const std::string& rowId) {
    rows_.erase(rowId);
}

void STVEventWatcher::removeWith(Pass& pass, const STVEventJournalEntry& event, JournalRow& row,
                                 std::string why) {
    setState(row, JournalRow::State::Dropped, std::move(why));
    pass.removed.push_back(event);
}

void STVEventWatcher::rowQueued(const STVEventJournalEntry& event,
                                const std::shared_ptr<const STVOperation>& operation) {
    // The work queued sees the journal without the rows this pass removed; the rows the
    // delegate drops go with them, rather than in a commit each.
    if (pass_ && eventJournalAccessor_) removeOvertaken(*eventJournalAccessor_, *pass_);
    JournalRow* row = recordOf(event);
    if (!row) return;
    row->operation = operation;
    setState(*row, JournalRow::State::Queued);
}

void STVEventWatcher::rowDropped(const STVEventJournalEntry& event, const std::string& why,
                                 std::optional<DropWarning> warning) {
    JournalRow* row = recordOf(event);
    if (pass_) {
        if (row) {
            removeWith(*pass_, event, *row, why);
        } else {
            pass_->removed.push_back(event);
        }
        if (warning) pass_->warnings.add(event, std::move(*warning));
        return;
    }
    if (row) {
        setState(*row, JournalRow::State::Dropped, why);
        forget(row->id);
    }
    removeEvent(event);
    if (warning) {
        DropWarnings warnings;
        warnings.add(event, std::move(*warning));
        for (const auto& line : warnings.lines()) log(STVLogLevelWarn, line, true);
    }
}

void STVEventWatcher::DropWarnings::add(const STVEventJournalEntry& event, DropWarning warning) {
    auto line = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) {
        return l.warning.text == warning.text && l.warning.folderId == warning.folderId;
    });
    if (line == lines_.end()) {
        line =
            lines_.insert(lines_.end(), Line{std::move(warning),
                                             event.eventType().value_or("") + " row '" +
                                                 event.eventJournalId().value_or("") +
                                                 "' of file '" + event.fileId().value_or("") + "'",
                                             std::nullopt, 0});
    }
    ++line->rows;
    if (const auto place = event.place(); place && !line->folder) line->folder = place->parent();
}

std::vector<std::string> STVEventWatcher::DropWarnings::lines() const {
    std::vector<std::string> texts;
    for (const auto& line : lines_) {
        std::string text = line.warning.text + ": " + line.firstRow;
        if (line.rows > 1) {
            text += ", and " + std::to_string(line.rows - 1) + " more rows of " +
                    (line.folder ? "files in '" + line.folder->text() + "'" : "the same folder");
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

void STVEventWatcher::rowEnded(const std::string& rowId, OperationEnd end) {
    std::lock_guard lock(mailboxMutex_);
    mailbox_.push_back({rowId, end});
}

void STVEventWatcher::rowSettled(const std::string& rowId) {
    std::lock_guard lock(mailboxMutex_);
    mailbox_.push_back({rowId, std::nullopt});
}

void STVEventWatcher::takeMessages() {
    const StateLines lines(*this);
    // An operation that has finished without beginning its end was cancelled before it ran,
    // and reports nothing. One that reported did so before it finished and went: so looked at
    // before the messages are taken in, a row whose end has been told is never taken for one
    // whose operation went unreported.
    std::vector<std::string> unreported;
    for (auto& [id, row] : rows_) {
        if (row.state != JournalRow::State::Queued && row.state != JournalRow::State::Running)
            continue;
        const auto operation = row.operation.lock();
        if (!operation || (operation->isFinished() && !operation->isFinishing())) {
            unreported.push_back(id);
        } else if (operation->isExecuting()) {
            setState(row, JournalRow::State::Running);
        }
    }
    std::vector<Message> messages;
    {
        std::lock_guard lock(mailboxMutex_);
        messages.swap(mailbox_);
    }
    for (const auto& message : messages) {
        const auto found = rows_.find(message.rowId);
        if (found == rows_.end()) continue;
        JournalRow& row = found->second;
        if (message.end == OperationEnd::RetryLater) {
            // Left as it was: nothing to settle, and the row is looked at again.
            setState(row, JournalRow::State::Resting, "to be tried again");
            forget(message.rowId);
        } else if (message.end) {
            setState(row, JournalRow::State::Settling,
                     std::string("after ") + nameOf(*message.end));
        } else {
            setState(row, JournalRow::State::Done);
            forget(message.rowId);
        }
    }
    for (const auto& id : unreported) {
        const auto found = rows_.find(id);
        if (found == rows_.end() || found->second.state == JournalRow::State::Settling) continue;
        setState(found->second, JournalRow::State::Dropped,
                 "because its operation was cancelled before it ran; it is looked at again");
        forget(id);
    }
}

std::optional<JournalRow> STVEventWatcher::row(const std::string& rowId) {
    takeMessages();
    const auto found = rows_.find(rowId);
    if (found == rows_.end()) return std::nullopt;
    return found->second;
}

bool STVEventWatcher::isOnItsWay(const STVEventJournalEntry& event, bool orOfItsFile) {
    takeMessages();
    const std::string id = event.eventJournalId().value_or("");
    if (!orOfItsFile) {
        const auto found = rows_.find(id);
        return found != rows_.end() && found->second.isOnItsWay();
    }
    const std::string fileId = event.fileId().value_or("");
    for (const auto& [rowId, row] : rows_) {
        if (row.isOnItsWay() && (rowId == id || row.fileId == fileId)) return true;
    }
    return false;
}

std::shared_ptr<const JournalNotices::Watch> STVEventWatcher::watchRow(
    const STVEventJournalEntry& event) {
    if (!notices_) return nullptr;
    return notices_->watch(event.eventJournalId().value_or(""), event.fileId().value_or(""),
                           listening_.get());
}

void STVEventWatcher::rowWritten(SQLiteDate) {
    // It rests from now, on the steady clock, whatever date the wall clock gave it.
    passOnceRested(std::nullopt);
}

void STVEventWatcher::passOnceRested(std::optional<std::chrono::nanoseconds> wait) {
    // The journal hands a row out once it is strictly older than the rest: a moment after.
    constexpr auto kMoment = std::chrono::milliseconds(1);
    passWithin(std::chrono::duration_cast<Duration>(
        wait.value_or(STVDBEventJournalTableHandler::kMinimumEventAge) + kMoment));
}

void STVEventWatcher::noteJournalEmpty(bool empty) {
    // The journal ran dry: whatever the work on its rows (and on the events that made them) took
    // is free now, and so are the pages the connections read meanwhile; an idle agent should not
    // keep them.
    if (empty && journalHadRows_) STVDatabaseWrapper::handBackUnusedMemory();
    journalHadRows_ = !empty;
}

void STVEventWatcher::removeOvertaken(IEventJournalAccessor& accessor, Pass& pass) {
    if (pass.removed.empty()) return;
    pass.reading.reset();
    accessor.removeEvents(pass.removed);
    // Gone from the journal, so no longer in the window of rows the pass fetches.
    for (const auto& event : pass.removed) {
        const std::string id = event.eventJournalId().value_or("");
        pass.seen.erase(id);
        forget(id);
    }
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
                                                       JournalRow& row,
                                                       IEventJournalAccessor& accessor,
                                                       STVDeviceDatabaseConnection& connection,
                                                       Pass& pass) {
    const std::string type = event.eventType().value_or("");
    const std::string fileId = event.fileId().value_or("");
    // The questions about a row that asks for an upload are read in the pass's read
    // transaction: outside one, every statement takes the file's lock and looks at the rollback
    // journal anew. The other rows may write on the way (a deleted file's row taken over by the
    // one made again), outside it.
    if (causesBackup(type)) {
        pass.read(connection);
    } else {
        pass.reading.reset();
    }
    // Of a file's other rows, the questions below need whether one deletes it later, one
    // uploads it later, and one moves it: one statement asks them all, for the rows that ask
    // any.
    auto& journal = *connection.eventJournalHandler();
    const bool asks = causesBackup(type) || type == kEventTypeDeleted;
    const auto others = asks ? journal.rowsOfFileBeside(fileId, event.eventDate(),
                                                        event.eventJournalId().value_or(""))
                             : STVDBEventJournalTableHandler::RowsOfFile{};
    // An upload of a file deleted since has nothing to send, nor has a deletion followed by
    // another of the same file. A move has: the deletion is sent for the path the move leads
    // to, so the service must have been told of the move first. (Left to the dispatcher, each
    // such row would end a pass of its own.)
    if (others.laterDeletion) {
        removeWith(pass, event, row, "because a later deletion of its file overtook it");
        return Outcome::Removed;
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
        if (others.move) {
            setState(row, JournalRow::State::WaitingForMove, "of its file");
            pass.holders.push_back(row.id);
            return Outcome::Waits;
        }
        if (isMadeAgain(event, connection)) {
            removeWith(pass, event, row, "because the item was made again at its path");
            return Outcome::Removed;
        }
    }
    // Of the rows waiting to upload one file only the last is sent: it sends the file as it is
    // then, which is all the earlier ones would have sent. A file that has kept changing for
    // too long is sent as it is now all the same, by its oldest row; the later ones stay.
    const bool overdue = causesBackup(type) && hasWaitedTooLong(fileId);
    if (causesBackup(type) && !overdue && others.laterUpload) {
        noteWaiting(fileId);
        removeWith(pass, event, row, "because a later row uploads its file");
        return Outcome::Removed;
    }
    auto& files = *connection.fileHandler();
    auto file = files.fileWithFileID(fileId);
    const bool folderForBackup = file && file->is_folder() && causesBackup(type);
    if (folderForBackup) {
        log(STVLogLevelError,
            "Event that is causing backup can not refer to a folder, but it actually did", true);
    }
    if (!file || folderForBackup) {
        log(STVLogLevelWarn, "Event was removed because it is invalid.", true);
        removeWith(pass, event, row,
                   file ? "because it would back up a folder" : "because it has no file row");
        return Outcome::Removed;
    }
    // A deletion inside a folder whose deletion goes to the service as well is left to that one:
    // the service deletes what the folder holds with it (one request, not one an item, whether
    // or not the item ever reached the service), and its settling removes the rows below the
    // folder, this one with them. It holds nothing back, so the folder's deletion may go first.
    if (type == kEventTypeDeleted) {
        if (const auto folder = folderDeletionAbove(event, *file, accessor, connection, pass)) {
            setState(row, JournalRow::State::LeftToFolder,
                     "(row " + folder->eventJournalId().value_or("") + " at " +
                         folder->path().value_or("") + ")");
            return Outcome::Waits;
        }
    }
    // An upload goes to the path the file has now, which is where the service has it only once
    // it has been told of every move of the file and of the folders above it: until then it
    // waits, also when it came before them (it was tried and failed, or was still being written).
    // One walk up the folders answers that and gives the file's path.
    std::optional<STVDBFileTableHandler::RowsAbove> above;
    if (causesBackup(type)) {
        if (!others.move) above = files.rowsAbove(*file, true);
        if (others.move || above->move) {
            setState(row, JournalRow::State::WaitingForMove, "of its file or of a folder above it");
            return Outcome::Waits;
        }
    }
    // A file row marked deleted has no name (read back, an empty one), and so no path: its
    // parent's is not its own. Nor has one whose parents do not reach the root row.
    if (VolumePath::isName(file->name_long().value_or("")))
        file->setFilePath(above ? files.pathBelow(*above, *file)
                                : files.fullFilePathForFile(*file));
    if (causesBackup(type) && !overdue) {
        switch (lookAtFile(*file, connection, pass)) {
            case FileLooks::Look::Rested:
                break;
            case FileLooks::Look::BeingWritten:
                noteWaiting(fileId);
                setState(row, JournalRow::State::WaitingForWrites);
                return Outcome::Waits;
            case FileLooks::Look::NoAnswer:
                // Tried again at a later pass, once its file system answers; the rows after it
                // go on meanwhile.
                setState(row, JournalRow::State::Resting, "its file system does not answer");
                return Outcome::Waits;
        }
    }
    if (causesBackup(type)) noteSent(fileId, overdue);
    // Handing over neither reads nor writes the database, nor waits for the file: the read goes
    // on over it. (The rows removed so far go once the delegate queues work, see rowQueued.)
    const std::string id = row.id;
    if (delegate_) delegate_->eventWatcherFoundEvent(*this, event, *file);
    // The delegate queued its operation, or dropped it; a row it did neither with is looked at
    // again next pass. Queued, it holds back the rows after it; dropped, it goes with the pass's
    // removals and leaves its room to the next row.
    const auto found = rows_.find(id);
    if (found != rows_.end()) {
        if (found->second.isOnItsWay()) {
            pass.holders.push_back(id);
        } else if (found->second.state == JournalRow::State::Dropped) {
            return Outcome::Removed;
        } else {
            forget(id);
        }
    }
    return Outcome::HandedOver;
}

std::optional<STVEventJournalEntry> STVEventWatcher::folderDeletionAbove(
    const STVEventJournalEntry& deletion, const STVDrivenFile& item,
    IEventJournalAccessor& accessor, STVDeviceDatabaseConnection& connection, Pass& pass) {
    const auto place = deletion.place();
    if (!place) return std::nullopt;
    auto& files = *connection.fileHandler();
    std::set<std::string> walked;
    for (std::string folderId = item.parent_id().value_or("");
         !folderId.empty() && walked.insert(folderId).second;) {
        auto found = pass.foldersAbove.find(folderId);
        if (found == pass.foldersAbove.end()) {
            FolderAbove above;
            const auto folder = files.fileWithFileID(folderId);
            if (folder && folder->is_folder()) {
                above.parentId = folder->parent_id().value_or("");
                // The latest of its deletions: an earlier one goes overtaken by it.
                const auto rows = accessor.deletedEventsWithFileId(folderId, SQLiteDate{});
                if (rows && !rows->empty()) {
                    const auto latest = std::max_element(
                        rows->begin(), rows->end(),
                        [](const auto& a, const auto& b) { return a.eventDate() < b.eventDate(); });
                    if (!isMadeAgain(*latest, connection)) above.deletion = *latest;
                }
            }
            found = pass.foldersAbove.emplace(folderId, std::move(above)).first;
        }
        const FolderAbove& above = found->second;
        if (above.deletion) {
            const auto at = above.deletion->place();
            if (at && !at->isRoot() && *at != *place && place->isInside(*at)) return above.deletion;
        }
        folderId = above.parentId;
    }
    return std::nullopt;
}

void STVEventWatcher::noteWaiting(const std::string& fileId) {
    if (waitingSince_.size() >= kMostFilesWaiting) waitingSince_.clear();
    waitingSince_.try_emplace(fileId, now());
}

void STVEventWatcher::noteSent(const std::string& fileId, bool overdue) {
    // Sent while still being written: the next copy is due one wait later, unless it rests.
    if (overdue) {
        waitingSince_[fileId] = now();
    } else {
        waitingSince_.erase(fileId);
    }
}

bool STVEventWatcher::hasWaitedTooLong(const std::string& fileId) const {
    const auto since = waitingSince_.find(fileId);
    return since != waitingSince_.end() && now() - since->second >= kLongestWaitForWrites;
}

// Writes move the modification date on; one that is recent tells of a file still being written,
// which is sent once it has settled rather than again and again while it grows. The look is a
// call on the file's file system, which may never answer: it goes FileLooks' bounded way, and
// the pass's read of the database stays open only while the answer comes within what is left of
// the read's time (a read open across a call that never returns would make every commit of the
// device's other connections wait, and fail).
FileLooks::Look STVEventWatcher::lookAtFile(const STVDrivenFile& file,
                                            STVDeviceDatabaseConnection& connection, Pass& pass) {
    const auto* volume = volumeOf(connection);
    const auto place = placeInRow(file.filePath());
    if (!volume || !place) return FileLooks::Look::Rested;
    const auto keepReading =
        pass.reading ? pass.readSince + kLongestRead : std::chrono::steady_clock::time_point();
    return looks_.take(volume->toLocal(*place), FileDate::of(date()), keepReading,
                       [&pass] { pass.reading.reset(); });
}

void STVEventWatcher::lookAhead(const std::vector<STVEventJournalEntry>& events,
                                STVDeviceDatabaseConnection& connection, const Pass& pass,
                                std::size_t most) {
    const auto* volume = volumeOf(connection);
    if (!volume) return;
    // No more files than rows the pass may still hand over: a wide window is read to reach
    // past rows that wait, not to look at every file in it.
    std::vector<std::string> paths;
    for (const auto& event : events) {
        if (paths.size() >= most) break;
        const std::string id = event.eventJournalId().value_or("");
        if (pass.seen.count(id)) continue;
        const auto record = rows_.find(id);
        if (record != rows_.end() && record->second.isOnItsWay()) continue;
        const auto place = event.place();
        if (place && causesBackup(event.eventType().value_or("")))
            paths.push_back(volume->toLocal(*place));
    }
    looks_.lookAhead(std::move(paths), FileDate::of(date()));
}

const MountedVolume* STVEventWatcher::volumeOf(STVDeviceDatabaseConnection& connection) {
    // The device's mount point is read once it names one: the dispatcher, which makes the
    // operations, took it from the device row when it was wired up, and keeps it as well.
    if (!volume_) {
        const auto device = connection.deviceHandler()->getDeviceEntry();
        if (device) volume_ = device->volume();
    }
    return volume_ ? &*volume_ : nullptr;
}
