#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/backup/FileLooks.h"
#include "agent/backup/JournalRow.h"
#include "agent/backup/OperationEnd.h"
#include "agent/database/JournalNotices.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/workers/STVWatcher.h"
#include "common/VolumePath.h"
#include "common/database/SQLiteValue.h"

class IEventJournalAccessor;
class STVDeviceDatabaseConnection;
class STVDrivenFile;
class STVEventWatcherDelegate;
class STVOperation;

// The pull end of a device's backup pipeline: each pass asks the delegate how many rows it
// wants, takes that many of the oldest journal rows that have rested more than 5 s (passing by
// the rows on their way and every later row that must wait for one, see waitsFor in
// JournalRow.h, so that the service hears of the changes of a file and at one place in their
// order), deletes
// those a later deletion of the same file has overtaken, those a later row that uploads the same
// file makes needless, deletions of a file or folder made again at the same path (kept at the
// service; the new file's row takes over the old one's checksum, so that its upload sends only
// what differs), and those that are invalid (no file row, or a folder for a row that would back
// it up), leaves the upload rows of files still being written (changed less than 5 s ago) for a
// later pass, leaves the deletion of an item inside a folder whose deletion is in the journal
// too to that one (the service deletes the folder with what it holds, and its settling removes
// the item's rows: a folder removed before its files were sent costs one request, not one a
// file), and hands each other row with its file row to the delegate. A file that never rests is
// not left waiting for good: once its uploads have waited kLongestWaitForWrites, its oldest row
// is handed over all the same (the upload sends a copy of the file as it is then), its later
// rows stay, and the next such copy is due one wait later; rows deleted, dropped by the delegate
// or left leave room for the next ones in the same pass (each round reaches twice as far, so
// that thousands of rows left do not hide the rows behind them), and the rows a pass deletes or
// drops go in one commit, before the next work is queued or at the pass's end. A
// pass without room lengthens the wait (2, 4, 6 s); the delegate's fireNow() after a finished
// operation shortens it again, and a pass that ends at its bound of rounds, still finding rows,
// is followed by the next at once.
//
// It keeps one record (JournalRow) of each row it has looked at and not yet settled, with the
// row's state by name, and logs each change of state at DEBUG level: the changes of one pass
// (or of one call from outside a pass) in one line, in their order, "Journal row E5 (...):
// queued; row E3 (...): done".
//
// Threads: passes, and with them the accessor, the connection, the records and the delegate's
// calls, run on the watcher's thread (see STVWatcher); so do removeEvent, rowQueued, rowDropped
// and row, or they run while the watcher is stopped. rowEnded and rowSettled are messages from
// any thread, taken in by the watcher's thread before it next looks at the records. The delegate,
// the accessor and the connection are wiring: set while the watcher is stopped, fixed while it
// runs, and they outlive its run (its owner stops it before they go).
class STVEventWatcher : public STVWatcher {
  public:
    STVEventWatcher();
    ~STVEventWatcher() override;

    void removeEvent(const STVEventJournalEntry& event);

    // A WARN line for rows dropped: its text, and the folder row their items lie in. The rows of
    // one folder dropped with one text in a pass share one line, which names the first of them
    // and counts the others.
    struct DropWarning {
        std::string text;
        std::string folderId;
    };
    // Told by the delegate while it is handed a row: the row's operation is queued, or the row
    // goes without one, and why. A row dropped leaves the journal with the other rows the pass
    // removes, in one commit, and takes no place of a row handed over: the pass goes on with
    // the next. (Outside a pass it leaves at once.) A row handed over and neither is looked at
    // again next pass.
    void rowQueued(const STVEventJournalEntry& event,
                   const std::shared_ptr<const STVOperation>& operation);
    void rowDropped(const STVEventJournalEntry& event, const std::string& why,
                    std::optional<DropWarning> warning = std::nullopt);
    // Messages: the row's operation has ended as `end`, and the journal's writer has to settle
    // the row still; the writer has carried out what that end asked for.
    void rowEnded(const std::string& rowId, OperationEnd end);
    void rowSettled(const std::string& rowId);
    // The record of the row, once the messages so far are taken in; none for a row not looked
    // at or settled.
    std::optional<JournalRow> row(const std::string& rowId);
    // Whether the row's work, or work on another row of its file, is on its way.
    bool isOnItsWay(const STVEventJournalEntry& event, bool orOfItsFile);
    // A row dated `date` was written (any thread): a pass comes once it has rested, measured on
    // the steady clock from now.
    void rowWritten(SQLiteDate date);

    // Called by the delegate while it is handed a row: what the journal's writers tell of the row
    // (removed) and of its file (a newer "Changed" row) from the pass's first read on; none
    // without notices.
    std::shared_ptr<const JournalNotices::Watch> watchRow(const STVEventJournalEntry& event);
    // The device's journal notices (wiring, as below); a pass listens to them from before its
    // first read until its end.
    void setJournalNotices(std::shared_ptr<JournalNotices> notices) {
        notices_ = std::move(notices);
    }

    // None of the three is retained.
    STVEventWatcherDelegate* delegate() const { return delegate_; }
    void setDelegate(STVEventWatcherDelegate* delegate) { delegate_ = delegate; }
    IEventJournalAccessor* eventJournalAccessor() const { return eventJournalAccessor_; }
    void setEventJournalAccessor(IEventJournalAccessor* accessor) {
        eventJournalAccessor_ = accessor;
    }
    STVDeviceDatabaseConnection* databaseConnection() const { return databaseConnection_; }
    void setDatabaseConnection(STVDeviceDatabaseConnection* connection) {
        databaseConnection_ = connection;
        volume_.reset();
    }

    // How long the uploads of a file that keeps changing wait for it to rest, at most.
    static constexpr std::chrono::seconds kLongestWaitForWrites{60};

  protected:
    void doIdle() override;

  private:
    static constexpr int kMergeRounds = 64;
    // The longest the pass keeps reading in one transaction before it lets a commit in: about
    // what one commit of the journal's writer takes.
    static constexpr std::chrono::milliseconds kLongestRead{2};
    // Beyond this many files waiting for their writes to end, the memory of them starts again;
    // beyond this many records, those of resting rows are let go (looked at again, they come
    // back).
    static constexpr std::size_t kMostFilesWaiting = 4096;
    // The deleted item's path holds an item of its kind again: a folder, or a file with a row of
    // its own on its way to the service, which then takes over the deleted row's place.
    static bool isMadeAgain(const STVEventJournalEntry& deletion,
                            STVDeviceDatabaseConnection& connection);
    enum class Outcome { HandedOver, Removed, Waits };
    // The WARN lines of the rows a pass drops, one for the rows of one folder with one text.
    class DropWarnings {
      public:
        void add(const STVEventJournalEntry& event, DropWarning warning);
        std::vector<std::string> lines() const;

      private:
        struct Line {
            DropWarning warning;
            std::string firstRow;
            std::optional<VolumePath> folder;
            std::size_t rows = 0;
        };
        std::vector<Line> lines_;
    };
    // A folder above a deleted item, as a pass has found it: the folder above it, and the
    // deletion of the folder that goes to the service (none when the journal has none, or the
    // folder was made again at its path).
    struct FolderAbove {
        std::string parentId;
        std::optional<STVEventJournalEntry> deletion;
    };
    // What a pass has looked at, and the rows it removes: those go together, in one commit,
    // before a row is handed over and at the pass's end.
    struct Pass {
        // A window of rows, the date of the next row to come of age and the questions about the
        // rows looked at in full are read in one read transaction, so the file is locked and
        // checked, and its pages read again after another connection's commit, once for them,
        // not once per statement or row. It ends before the pass writes, at the pass's end, and
        // after the row during which it reached kLongestRead (the other connections' commits
        // wait for it); the next row's reads, or the next window, begin another.
        std::optional<STVDatabaseTransaction> reading;
        std::chrono::steady_clock::time_point readSince;
        void read(STVDeviceDatabaseConnection& connection);
        void endLongRead();
        std::set<std::string> seen;
        std::vector<STVEventJournalEntry> removed;
        // The rows that hold back the rows after them (JournalRow::holdsBack): the rows on
        // their way, then those this pass held back or left waiting in the journal's order. By
        // id: a record may go while the pass runs (its work ended and was settled, told while
        // the pass handed a row over), and then holds nothing back.
        std::vector<std::string> holders;
        DropWarnings warnings;
        // The folders above deleted items looked at in this pass, by id.
        std::unordered_map<std::string, FolderAbove> foldersAbove;
    };
    struct Message {
        std::string rowId;
        std::optional<OperationEnd> end;  // none: settled
    };
    Outcome processEvent(const STVEventJournalEntry& event, JournalRow& row,
                         IEventJournalAccessor& accessor, STVDeviceDatabaseConnection& connection,
                         Pass& pass);
    // The row goes from the journal with the pass's next commit, and its record with it.
    void removeWith(Pass& pass, const STVEventJournalEntry& event, JournalRow& row,
                    std::string why);
    // The deletion of a folder above the deleted item that deletes it at the service as well: a
    // deletion row of a folder row above the item's row, at a place above the row's, whose
    // folder is not made again at its path (that deletion would be dropped). Its settling
    // removes the rows below the folder, and their journal rows with them.
    std::optional<STVEventJournalEntry> folderDeletionAbove(const STVEventJournalEntry& deletion,
                                                            const STVDrivenFile& item,
                                                            IEventJournalAccessor& accessor,
                                                            STVDeviceDatabaseConnection& connection,
                                                            Pass& pass);
    void removeOvertaken(IEventJournalAccessor& accessor, Pass& pass);
    // Takes in the messages, and notes operations that started, or ended without a report
    // (cancelled before they ran: their rows are looked at again).
    void takeMessages();
    void setState(JournalRow& row, JournalRow::State state, std::string reason = {});
    // While one lives, the changes of state wait to be written together, in one line; the last
    // to go writes them (the watcher's thread).
    class StateLines {
      public:
        explicit StateLines(STVEventWatcher& watcher) : watcher_(watcher) { ++watcher_.gathering_; }
        ~StateLines() {
            if (--watcher_.gathering_ == 0) watcher_.writeStateLines();
        }
        StateLines(const StateLines&) = delete;
        StateLines& operator=(const StateLines&) = delete;

      private:
        STVEventWatcher& watcher_;
    };
    void writeStateLines();
    // A line of the watcher's own, after the changes of state before it.
    void log(unsigned level, const std::string& message, bool includeBacktrace);
    // The record of a row looked at now, made when there is none; none for a row of no known
    // type.
    JournalRow* recordOf(const STVEventJournalEntry& event);
    void forget(const std::string& rowId);
    // A pass comes once a row has rested (after `wait`, or the journal's minimum age where the
    // journal cannot tell), unless one is due sooner.
    void passOnceRested(std::optional<std::chrono::nanoseconds> wait);
    // Told by every pass whether the journal had no row at all.
    void noteJournalEmpty(bool empty);
    // Whether the upload's file has rested, is still being written, or did not answer (see
    // FileLooks). The pass's read of the database ends first unless the answer comes within
    // the read's time: no transaction stays open across a call on a file.
    FileLooks::Look lookAtFile(const STVDrivenFile& file, STVDeviceDatabaseConnection& connection,
                               Pass& pass);
    // The files of the window's upload rows, looked at together before the rows are taken in
    // turn (by the places the rows name, which is where their files are unless moved since).
    void lookAhead(const std::vector<STVEventJournalEntry>& events,
                   STVDeviceDatabaseConnection& connection, const Pass& pass, std::size_t most);
    // Where the rows' files lie, once the device row names it.
    const MountedVolume* volumeOf(STVDeviceDatabaseConnection& connection);
    // Since when each file's uploads have waited for its writes to end (the watcher's thread).
    void noteWaiting(const std::string& fileId);
    void noteSent(const std::string& fileId, bool overdue);
    bool hasWaitedTooLong(const std::string& fileId) const;

    // The lower bound of the rows fetched: the epoch, so every settled row qualifies.
    const SQLiteDate date_{};
    STVEventWatcherDelegate* delegate_ = nullptr;
    IEventJournalAccessor* eventJournalAccessor_ = nullptr;
    STVDeviceDatabaseConnection* databaseConnection_ = nullptr;
    std::shared_ptr<JournalNotices> notices_;
    // Held through a pass (the watcher's thread).
    std::shared_ptr<const JournalNotices::Listening> listening_;
    // Where the rows' files lie, once the device row names it (the watcher's thread).
    std::optional<MountedVolume> volume_;
    FileLooks looks_;
    bool journalHadRows_ = false;
    // On the steady clock.
    std::unordered_map<std::string, platform::Scheduler::Clock::time_point> waitingSince_;
    // The rows looked at and not yet settled, by id (the watcher's thread).
    std::unordered_map<std::string, JournalRow> rows_;
    // The pass under way, if any (the watcher's thread).
    Pass* pass_ = nullptr;
    // The changes of state not yet written, and how many StateLines gather them.
    std::string stateLines_;
    int gathering_ = 0;
    std::mutex mailboxMutex_;  // the messages not yet taken in
    std::vector<Message> mailbox_;
};
