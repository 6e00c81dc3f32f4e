#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/database/IEventJournalAccessor.h"
#include "agent/database/JournalNotices.h"
#include "agent/database/STVDBTableHandler.h"
#include "platform/Scheduler.h"

// The table "eventjournal": the changes of files that wait for the backup engine, kept in the
// device's database so that they survive restarts. Rows are handed out oldest first and only
// once they are more than 5 seconds old, so a burst of changes of one file settles first.
//
// Rows bear wall-clock dates (those the database keeps), and their ages are measured on the
// steady clock (Scheduler::tracedDate and dateOfAge), so that a step of the wall clock either way
// neither hands young rows out early nor holds old ones. A row dated ahead of now can only come
// from a clock that went back: it is dated back to just before now, keeping its place in the
// journal's order, and is due at once (one INFO line says so). The handler that writes rows does
// so before the first row it writes after the step (and before its first row, for a journal from
// a run whose clock was ahead); the journal watcher's does it at each pass.
class STVDBEventJournalTableHandler : public STVDBTableHandler, public IEventJournalAccessor {
  public:
    using STVDBTableHandler::STVDBTableHandler;

    // Rows younger than this wait, so that the changes of a file being written settle first.
    static constexpr std::chrono::milliseconds kMinimumEventAge{5000};

    // Rows are dated by the wall clock of `clock`, and picked by an age measured on its steady
    // clock.
    void setClock(std::shared_ptr<const platform::Scheduler> clock) {
        clock_ = std::move(clock);
        stepsBackSeen_ = clock_->latestStepBack().count;
    }
    // Told of each row this handler adds, with its date, on the thread that added it. Set while
    // nothing writes through the handler.
    void setRowWritten(std::function<void(SQLiteDate)> told) { rowWritten_ = std::move(told); }
    // Told, once the commit has stored it, of each "Changed" row this handler writes and of each
    // row it removes. Set while nothing writes through the handler.
    void setNotices(std::shared_ptr<JournalNotices> notices) { notices_ = std::move(notices); }

    // Gives the entry a new id first, so the caller sees it even when the insert fails.
    bool addEventJournalEntry(STVEventJournalEntry& entry);
    // In one transaction; answers how many were stored.
    int addEventJournalEntries(std::vector<STVEventJournalEntry>& entries);
    void addEvent(STVEventJournalEntry& entry) override { addEventJournalEntry(entry); }
    void addEvents(std::vector<STVEventJournalEntry>& entries) override {
        addEventJournalEntries(entries);
    }
    // The row rests behind the rows that came meanwhile (an upload or a creation; moves and
    // deletions keep their place), counting one try more or, for a file whose file system held
    // a read, none.
    void incrementRetryCountForEventWithEventid(const std::string& eventId);
    void restEventWithEventid(const std::string& eventId);
    // True when the statement ran, also when no row had the id.
    bool removeEntryWithEventJournalId(const std::string& eventId);
    void removeEvent(const STVEventJournalEntry& entry) override;
    void removeEvents(const std::vector<STVEventJournalEntry>& entries) override;
    // Moves the date of the entry's file's first event of the same type; never for a rename.
    bool updateEventJournalEntry(const STVEventJournalEntry& entry);

    Entries getEvents() override;
    // At most `limit` rows dated after `date` and more than 5 seconds before now, oldest first.
    Entries getEventsSinceDate(SQLiteDate date, int32_t limit, const IsHeld& isHeld = {}) override;
    Entries getAllDeletedEvents() override;
    Entries deletedEventsWithFileId(const std::string& fileId, SQLiteDate laterThan) override;
    Entries deletedEventsSinceDate(SQLiteDate date, int32_t limit) override;
    std::optional<SQLiteDate> earliestRestingEventDate() override;
    std::optional<std::chrono::nanoseconds> untilRested(SQLiteDate date) override;
    int dateBackRowsDatedAhead() override;

    int64_t eventCount();
    // The questions an upload asks at its steps answer yes, no, or nothing when the journal
    // could not be asked (its file locked past the wait): a lock wait is no row gone.
    std::optional<bool> eventExists(const std::string& eventId);
    bool isThereCreateAndChangedEventsForFileId(const std::string& fileId);
    bool isThereChangedEventsForFileId(const std::string& fileId);
    std::optional<bool> isThereChangedEventsForFileId(const std::string& fileId,
                                                      const std::string& exceptEventID);
    // A row that uploads the file ("Created", "Changed", "Scanned") and comes after the given
    // one: by date, and among rows of one date by id, so that of a file's waiting rows exactly
    // the last has none.
    bool isThereLaterBackupEventForFileId(const std::string& fileId, SQLiteDate eventDate,
                                          const std::string& eventID);
    // A move of the file the service has not yet been told of, or is being told of.
    bool isThereMoveOfFileId(const std::string& fileId);
    // What the journal holds of a file beside its row dated `eventDate` with id `eventID`, asked
    // with one statement: a deletion of the file dated after it (as deletedEventsWithFileId),
    // a row that uploads the file after it (as isThereLaterBackupEventForFileId) and a move of
    // the file (as isThereMoveOfFileId). Without a date, only the move is known. A failed read
    // answers no to all three.
    struct RowsOfFile {
        bool laterDeletion = false;
        bool laterUpload = false;
        bool move = false;
    };
    RowsOfFile rowsOfFileBeside(const std::string& fileId,
                                const std::optional<SQLiteDate>& eventDate,
                                const std::string& eventID);

  private:
    std::function<void(SQLiteDate)> rowWritten_;
    std::shared_ptr<JournalNotices> notices_;
    Entries createEventsWithPreparedQuery(const std::string& sql,
                                          const std::vector<SQLiteValue>& arguments = {},
                                          const IsHeld& isHeld = {});
    bool yieldsRow(const std::string& sql, const std::vector<SQLiteValue>& arguments);
    void rest(const std::string& eventId, int tries);
    // The date before which rows have rested kMinimumEventAge.
    SQLiteDate restedBefore() const;
    // Rows dated after `after` are dated `to`; answers how many, and logs it.
    int dateBack(SQLiteDate after, SQLiteDate to);
    // Before a row dated `date` is written: when the wall clock has gone back since the last
    // look, the rows dated at or after the date it went back to, and before the first row the
    // handler writes, those dated ahead of now, are dated just before the new row (or the date
    // the clock went back to, or now, where earlier), so that it and those after it come after
    // them.
    void catchUpWithClock(const std::optional<SQLiteDate>& date);

    std::shared_ptr<const platform::Scheduler> clock_ = platform::Scheduler::main();
    // The clock's steps back this handler has dated rows back for.
    std::uint64_t stepsBackSeen_ = clock_->latestStepBack().count;
    bool lookedAhead_ = false;
};
