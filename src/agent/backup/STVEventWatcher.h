#pragma once

#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/database/STVEventJournalEntry.h"
#include "agent/workers/STVWatcher.h"
#include "common/database/SQLiteValue.h"

class IEventJournalAccessor;
class STVDeviceDatabaseConnection;
class STVDrivenFile;
class STVEventWatcherDelegate;

// The pull end of a device's backup pipeline: each pass asks the delegate how many rows it
// wants, takes that many of the oldest journal rows that have rested more than 5 s (passing by
// the rows the delegate still works on or settles, the other rows of their files, and every
// later row naming a place a row passed by names, a place inside it or a folder above it, so
// that the service hears of the changes at one place in their order), deletes
// those a later deletion of the same file has overtaken, those a later row that uploads the same
// file makes needless, deletions of a file or folder made again at the same path (kept at the
// service; the new file's row takes over the old one's checksum, so that its upload sends only
// what differs), and those that are invalid (no file row, or a folder for a row that would back
// it up), leaves the upload rows of files still being written (changed less than 5 s ago) for a
// later pass, and hands each other row with its file row to the delegate. A file that never
// rests is not left waiting for good: once its uploads have waited kLongestWaitForWrites, its
// oldest row is handed over all the same (the upload sends a copy of the file as it is then),
// its later rows stay, and the next such copy is due one wait later; rows deleted or left
// leave room for the next ones in the same pass, and the rows a pass deletes go in one commit. A
// pass without room lengthens the wait (2, 4, 6 s); the delegate's fireNow() after a finished
// operation shortens it again, and a pass that ends at its bound of rounds, still finding rows,
// is followed by the next at once.
//
// Threads: passes, and with them the accessor, the connection and the delegate's calls, run on
// the watcher's thread (see STVWatcher); so does removeEvent, or it runs while the watcher is
// stopped. The delegate, the accessor and the connection are wiring: set while the watcher is
// stopped, fixed while it runs, and they outlive its run (its owner stops it before they go).
class STVEventWatcher : public STVWatcher {
  public:
    STVEventWatcher();
    ~STVEventWatcher() override;

    void removeEvent(const STVEventJournalEntry& event);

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
    }

    // How long the uploads of a file that keeps changing wait for it to rest, at most.
    static constexpr std::chrono::seconds kLongestWaitForWrites{60};

  protected:
    void doIdle() override;

  private:
    static constexpr int kMergeRounds = 64;
    // Beyond this many files waiting for their writes to end, the memory of them starts again.
    static constexpr std::size_t kMostFilesWaiting = 4096;
    // The deleted item's path holds an item of its kind again: a folder, or a file with a row of
    // its own on its way to the service, which then takes over the deleted row's place.
    static bool isMadeAgain(const STVEventJournalEntry& deletion,
                            STVDeviceDatabaseConnection& connection);
    enum class Outcome { HandedOver, Removed, Waits };
    // What a pass has looked at, and the rows it removes: those go together, in one commit,
    // before a row is handed over and at the pass's end.
    struct Pass {
        std::set<std::string> seen;
        std::vector<STVEventJournalEntry> removed;
        // The places named by the rows passed by: a later row at one of them, inside one or
        // above one waits too, so that the service hears of the changes at a place in order.
        std::set<std::string, std::less<>> heldBack;

        bool holdsBack(const STVEventJournalEntry& event) const;
        void holdBack(const STVEventJournalEntry& event);
    };
    Outcome processEvent(const STVEventJournalEntry& event, IEventJournalAccessor& accessor,
                         STVDeviceDatabaseConnection& connection, Pass& pass);
    static void removeOvertaken(IEventJournalAccessor& accessor, Pass& pass);
    // Told by every pass whether the journal had no row at all.
    void noteJournalEmpty(bool empty);
    bool isBeingWritten(const STVDrivenFile& file, STVDeviceDatabaseConnection& connection) const;
    // Since when each file's uploads have waited for its writes to end (the watcher's thread).
    void noteWaiting(const std::string& fileId);
    void noteSent(const std::string& fileId, bool overdue);
    bool hasWaitedTooLong(const std::string& fileId) const;

    // The lower bound of the rows fetched: the epoch, so every settled row qualifies.
    const SQLiteDate date_{};
    STVEventWatcherDelegate* delegate_ = nullptr;
    IEventJournalAccessor* eventJournalAccessor_ = nullptr;
    STVDeviceDatabaseConnection* databaseConnection_ = nullptr;
    bool journalHadRows_ = false;
    std::unordered_map<std::string, platform::Scheduler::WallClock::time_point> waitingSince_;
};
