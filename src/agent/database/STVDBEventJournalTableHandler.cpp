/*
 * Stores file changes as journal rows, dates them so that their order survives a clock that goes
 * back, and answers the questions uploads ask about them. Before a new row is inserted the clock
 * is checked for a step back, and a "Changed" row is told to the notices once its commit is done.
 * getEventsSinceDate hands out only rows older than kMinimumEventAge, and a failed upload is dated
 * anew so that it waits that long again. Dates are bound as text from DBFormat, so that text must
 * sort as the dates do.
 */
#include "agent/database/STVDBEventJournalTableHandler.h"

#include <string>

#include "agent/database/DatabaseQueries.h"
#include "common/DBFormat.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"

namespace {

// The columns rows are read with, by their place in selectEvents' list.
enum EventColumn { kId, kType, kDate, kFileId, kPath, kOriginalPath, kRetryCount };

// The list must keep the order of EventColumn, as rows are read by index: kId is 0 and kRetryCount
// 6.
std::string selectEvents(const char* rest) {
    return std::string(
               "SELECT eventjournal_id, event_type, event_date, file_id, path, "
               "original_path, retry_count FROM eventjournal ") +
           rest;
}

}  // namespace

// Gives the entry a new id, replacing one it may have; the caller's entry keeps it even if the
// insert fails. A missing type or date is stored as NULL, a missing file id or path as an empty
// string.
bool STVDBEventJournalTableHandler::addEventJournalEntry(STVEventJournalEntry& entry) {
    static const std::string kInsert = "INSERT INTO eventjournal  VALUES (?,?,?,?,?,?,?)";
    entry.setEventJournalId(STVFileTools::getUUID());
    // Done before the insert, so that moving the rows dated ahead cannot touch the new one.
    catchUpWithClock(entry.eventDate());
    // Built in place: a list in braces would copy every text once more, for every row.
    std::vector<SQLiteValue> values;
    values.reserve(7);
    values.emplace_back(*entry.eventJournalId());
    values.emplace_back(returnNSNullIfNil(entry.eventType()));
    values.emplace_back(DatabaseQueries::dateTextOrNull(entry.eventDate()));
    values.emplace_back(entry.fileId().value_or(""));
    values.emplace_back(entry.path().value_or(""));
    values.emplace_back(entry.originalPath().value_or(""));
    values.emplace_back(static_cast<long long>(entry.retryCount()));
    if (!databaseHandler()->executeUpdate(kInsert, values)) return false;
    // rowWritten_ is called at once, while the notice below waits for the commit: a watch must not
    // hear of a row that may still be rolled back. The lambda holds copies, as the entry may be
    // gone by then.
    if (rowWritten_ && entry.eventDate()) rowWritten_(*entry.eventDate());
    if (notices_ && entry.eventType() == kEventTypeChanged) {
        databaseHandler()->afterCommit(
            [notices = notices_, fileId = entry.fileId().value_or(""),
             eventId = *entry.eventJournalId()] { notices->changeWritten(fileId, eventId); });
    }
    return true;
}

int STVDBEventJournalTableHandler::addEventJournalEntries(
    std::vector<STVEventJournalEntry>& entries) {
    // A row that is refused is left out of the count and the others go on. The answer is 0 when
    // the transaction cannot begin or commit, whatever was inserted before.
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return 0;
    int stored = 0;
    for (auto& entry : entries) {
        if (addEventJournalEntry(entry)) ++stored;
    }
    return transaction.commit() ? stored : 0;
}

void STVDBEventJournalTableHandler::incrementRetryCountForEventWithEventid(
    const std::string& eventId) {
    rest(eventId, 1);
}

void STVDBEventJournalTableHandler::restEventWithEventid(const std::string& eventId) {
    rest(eventId, 0);
}

// retry_count grows by tries: 1 for a failure that counts, 0 for a rest alone.
void STVDBEventJournalTableHandler::rest(const std::string& eventId, int tries) {
    // A failed upload (most often of a file no longer at its row's path: moved or deleted by a
    // change not yet recorded) rests again before it is tried again, behind the rows that came
    // meanwhile, rather than spending its tries at once. Moves and deletions keep their place:
    // their order counts at the service.
    databaseHandler()->executeUpdate(
        "UPDATE eventjournal SET retry_count = retry_count + ?, event_date = CASE WHEN event_type "
        "IN ('Created', 'Changed', 'Scanned') THEN ? ELSE event_date END WHERE eventjournal_id = ?",
        {static_cast<long long>(tries), DBFormat::dbFormat(FileDate::of(clock_->tracedDate())),
         eventId});
}

// Moves rows dated ahead of the clock to just before the row about to be written. This happens on
// the handler's first write and when a new step back is seen; other writes stop at the return.
void STVDBEventJournalTableHandler::catchUpWithClock(const std::optional<SQLiteDate>& date) {
    // A step back is seen by the first reading after it: this one, where nothing read the clock
    // since (the rows' dates are read from it as well).
    const SQLiteDate now = FileDate::of(clock_->tracedDate());
    const auto step = clock_->latestStepBack();
    SQLiteDate after;
    if (step.count != stepsBackSeen_) {
        // The rows dated at or after the date the clock went back to were written before.
        after = FileDate::of(step.to) - FileDate::Tick(1);
    } else if (!lookedAhead_) {
        // The first row this handler writes: the journal may come from a run whose clock was
        // ahead of this one's.
        after = now;
    } else {
        return;
    }
    // Example in ticks: the clock went back to 1000, so after is 999 and rows at 1000 or later are
    // moved. A new row dated 1003 lies after 999, so they get 999; one dated 990 does not, so they
    // get 989. Either way they sort before it.
    stepsBackSeen_ = step.count;
    lookedAhead_ = true;
    // Just before the new row, which the generator dated a moment earlier.
    const SQLiteDate to = date && *date <= after ? *date - FileDate::Tick(1) : after;
    dateBack(after, to);
}

// Makes the same move without a row to write: rows later than now are dated one tick before it,
// and rows dated exactly now stay.
int STVDBEventJournalTableHandler::dateBackRowsDatedAhead() {
    const SQLiteDate now = FileDate::of(clock_->tracedDate());
    return dateBack(now, now - FileDate::Tick(1));
}

// Both callers pass a date in to that is not later than after, so moved rows no longer match and a
// second run leaves them alone. Answers 0 also when the update fails.
int STVDBEventJournalTableHandler::dateBack(SQLiteDate after, SQLiteDate to) {
    const std::string afterText = DBFormat::dbFormat(after);
    // From the dates' index alone, and nothing more where no row is dated ahead.
    const auto latest = DatabaseQueries::firstText(
        *databaseHandler(), "SELECT max(event_date) FROM eventjournal WHERE event_date > ?",
        {afterText});
    if (!latest) return 0;
    // Counted before the update, after which the moved rows would no longer match.
    const auto count = DatabaseQueries::firstInteger(
        *databaseHandler(), "SELECT count(*) FROM eventjournal WHERE event_date > ?", {afterText});
    // One date for them all: among rows of one date the journal keeps the order they were
    // written in.
    if (!databaseHandler()->executeUpdate(
            "UPDATE eventjournal SET event_date = ? WHERE event_date > ?",
            {DBFormat::dbFormat(to), afterText}))
        return 0;
    STVLogger::defaultLogger().logWithLevel(
        STVLogLevelInfo, "",
        "The clock went back: " + std::to_string(count) +
            " changes in the journal were dated ahead of it (up to " + *latest +
            " UTC); they are dated " + DBFormat::dbFormat(to) +
            " UTC, in their order, ahead of the changes made since.",
        false);
    return static_cast<int>(count);
}

// True means that the statement ran, not that a row was there: a DELETE that matches nothing
// succeeds too, and the notice is sent all the same.
bool STVDBEventJournalTableHandler::removeEntryWithEventJournalId(const std::string& eventId) {
    if (!databaseHandler()->executeUpdate("DELETE FROM eventjournal WHERE eventjournal_id = ?;",
                                          {eventId}))
        return false;
    if (notices_)
        databaseHandler()->afterCommit(
            [notices = notices_, eventId] { notices->rowRemoved(eventId); });
    return true;
}

void STVDBEventJournalTableHandler::removeEvent(const STVEventJournalEntry& entry) {
    removeEntryWithEventJournalId(entry.eventJournalId().value_or(""));
}

void STVDBEventJournalTableHandler::removeEvents(const std::vector<STVEventJournalEntry>& entries) {
    STVDatabaseTransaction transaction(*databaseHandler());
    if (!transaction.began()) return;
    for (const auto& entry : entries) removeEvent(entry);
    transaction.commit();
}

// Moves the date of a stored row with the same file and type instead of adding one; its path and
// retry count stay. False tells that nothing was updated. A Renamed entry is refused outright, and
// one without a file id or type finds no row, as NULL equals nothing in SQL.
bool STVDBEventJournalTableHandler::updateEventJournalEntry(const STVEventJournalEntry& entry) {
    if (entry.eventType() == kEventTypeRenamed) return false;
    auto eventId = DatabaseQueries::firstText(
        *databaseHandler(),
        "SELECT eventjournal_id FROM eventjournal WHERE file_id = ? AND event_type = ? LIMIT 1",
        {returnNSNullIfNil(entry.fileId()), returnNSNullIfNil(entry.eventType())});
    if (!eventId) return false;
    return databaseHandler()->executeUpdate(
        "UPDATE eventjournal SET event_date = ? WHERE eventjournal_id = ?",
        {DatabaseQueries::dateTextOrNull(entry.eventDate()), *eventId});
}

IEventJournalAccessor::Entries STVDBEventJournalTableHandler::getEvents() {
    static const std::string kSQL = selectEvents("ORDER BY event_date ASC");
    return createEventsWithPreparedQuery(kSQL);
}

// Both ends are left out: a row dated exactly date or exactly settled is not returned. The limit
// counts held rows too, so of 10 rows read with 3 held, 7 come with their fields filled.
IEventJournalAccessor::Entries STVDBEventJournalTableHandler::getEventsSinceDate(
    SQLiteDate date, int32_t limit, const IsHeld& isHeld) {
    const SQLiteDate settled = restedBefore();
    static const std::string kSQL =
        selectEvents("WHERE event_date > ? AND event_date < ? ORDER BY event_date ASC LIMIT ?");
    return createEventsWithPreparedQuery(
        kSQL,
        {DBFormat::dbFormat(date), DBFormat::dbFormat(settled), static_cast<long long>(limit)},
        isHeld);
}

SQLiteDate STVDBEventJournalTableHandler::restedBefore() const {
    return FileDate::of(clock_->dateOfAge(kMinimumEventAge));
}

std::optional<std::chrono::nanoseconds> STVDBEventJournalTableHandler::untilRested(
    SQLiteDate date) {
    return clock_->untilOlderThan(date, kMinimumEventAge);
}

// Uses >= where getEventsSinceDate uses <, so at one border a dated row is either rested or
// resting, not both. Answers the oldest resting date, which untilRested can turn into a wait.
std::optional<SQLiteDate> STVDBEventJournalTableHandler::earliestRestingEventDate() {
    const SQLiteDate settled = restedBefore();
    // From the dates' index alone.
    const auto date = DatabaseQueries::firstText(
        *databaseHandler(),
        "SELECT event_date FROM eventjournal WHERE event_date >= ? ORDER BY event_date ASC LIMIT 1",
        {DBFormat::dbFormat(settled)});
    if (!date) return std::nullopt;
    return DBFormat::dateWithDBFormat(*date);
}

IEventJournalAccessor::Entries STVDBEventJournalTableHandler::getAllDeletedEvents() {
    static const std::string kSQL = selectEvents("WHERE event_type = 'Deleted'");
    return createEventsWithPreparedQuery(kSQL);
}

IEventJournalAccessor::Entries STVDBEventJournalTableHandler::deletedEventsWithFileId(
    const std::string& fileId, SQLiteDate laterThan) {
    static const std::string kSQL =
        selectEvents("WHERE event_type = 'Deleted' AND event_date > ? AND file_id = ?");
    return createEventsWithPreparedQuery(kSQL, {DBFormat::dbFormat(laterThan), fileId});
}

// No minimum age applies here, unlike in getEventsSinceDate, so deletions just recorded are found.
IEventJournalAccessor::Entries STVDBEventJournalTableHandler::deletedEventsSinceDate(
    SQLiteDate date, int32_t limit) {
    static const std::string kSQL =
        selectEvents("WHERE event_type = 'Deleted' AND event_date > ? LIMIT ?");
    return createEventsWithPreparedQuery(kSQL,
                                         {DBFormat::dbFormat(date), static_cast<long long>(limit)});
}

int64_t STVDBEventJournalTableHandler::eventCount() {
    return DatabaseQueries::firstInteger(*databaseHandler(), "SELECT count(*) FROM eventjournal;");
}

std::optional<bool> STVDBEventJournalTableHandler::eventExists(const std::string& eventId) {
    return DatabaseQueries::answersRow(
        *databaseHandler(), "SELECT * FROM eventjournal WHERE eventjournal_id=?", {eventId});
}

bool STVDBEventJournalTableHandler::isThereCreateAndChangedEventsForFileId(
    const std::string& fileId) {
    return yieldsRow(
        "SELECT * FROM eventjournal WHERE file_id = ? AND event_type IN ('Created','Changed', "
        "'Scanned')",
        {fileId});
}

bool STVDBEventJournalTableHandler::isThereChangedEventsForFileId(const std::string& fileId) {
    return yieldsRow("SELECT * FROM eventjournal WHERE file_id = ? AND event_type IN ('Changed')",
                     {fileId});
}

std::optional<bool> STVDBEventJournalTableHandler::isThereChangedEventsForFileId(
    const std::string& fileId, const std::string& exceptEventID) {
    return DatabaseQueries::answersRow(
        *databaseHandler(),
        "SELECT * FROM eventjournal WHERE file_id = ? AND event_type IN ('Changed') and "
        "eventjournal_id != ?",
        {fileId, exceptEventID});
}

// Ties are settled by id: of two rows with one date and the ids a and b, b is later than a, and a
// is not later than b. By date alone neither would count as later.
bool STVDBEventJournalTableHandler::isThereLaterBackupEventForFileId(const std::string& fileId,
                                                                     SQLiteDate eventDate,
                                                                     const std::string& eventID) {
    const std::string date = DBFormat::dbFormat(eventDate);
    return yieldsRow(
        "SELECT 1 FROM eventjournal WHERE file_id = ? AND event_type IN ('Created', 'Changed', "
        "'Scanned') AND (event_date > ? OR (event_date = ? AND eventjournal_id > ?))",
        {fileId, date, date, eventID});
}

bool STVDBEventJournalTableHandler::isThereMoveOfFileId(const std::string& fileId) {
    return yieldsRow("SELECT 1 FROM eventjournal WHERE file_id = ? AND event_type = 'Renamed'",
                     {fileId});
}

// Asks in one statement what deletedEventsWithFileId, isThereLaterBackupEventForFileId and
// isThereMoveOfFileId ask in three, so their conditions must change together. The numbered
// parameters let three bound values serve all three parts.
STVDBEventJournalTableHandler::RowsOfFile STVDBEventJournalTableHandler::rowsOfFileBeside(
    const std::string& fileId, const std::optional<SQLiteDate>& eventDate,
    const std::string& eventID) {
    // A NULL date compares as neither later nor equal: both questions that need one answer no.
    const auto answers = DatabaseQueries::firstIntegers(
        *databaseHandler(),
        "SELECT EXISTS (SELECT 1 FROM eventjournal WHERE event_type = 'Deleted' AND event_date > "
        "?2 AND file_id = ?1), EXISTS (SELECT 1 FROM eventjournal WHERE file_id = ?1 AND "
        "event_type IN ('Created', 'Changed', 'Scanned') AND (event_date > ?2 OR (event_date = "
        "?2 AND eventjournal_id > ?3))), EXISTS (SELECT 1 FROM eventjournal WHERE file_id = ?1 "
        "AND event_type = 'Renamed')",
        3, {fileId, DatabaseQueries::dateTextOrNull(eventDate), eventID});
    // The order of the three EXISTS must be the order of the fields of RowsOfFile.
    return {answers[0] != 0, answers[1] != 0, answers[2] != 0};
}

bool STVDBEventJournalTableHandler::yieldsRow(const std::string& sql,
                                              const std::vector<SQLiteValue>& arguments) {
    return DatabaseQueries::yieldsRow(*databaseHandler(), sql, arguments);
}

// An absent list means that the query could not be run or broke off; an empty one means that it
// ran and gave no entry. Rows read before an error are dropped with it.
IEventJournalAccessor::Entries STVDBEventJournalTableHandler::createEventsWithPreparedQuery(
    const std::string& sql, const std::vector<SQLiteValue>& arguments, const IsHeld& isHeld) {
    auto result = databaseHandler()->executeQuery(sql, arguments);
    if (!result) return std::nullopt;
    std::vector<STVEventJournalEntry> entries;
    SQLiteResultSet::Step step;
    while ((step = result->nextAndReturnError()) == SQLiteResultSet::Step::Row) {
        auto eventId = result->stringForColumnIndex(kId);
        if (!eventId) break;
        const bool held = isHeld && isHeld(*eventId);
        STVEventJournalEntry& entry = entries.emplace_back();
        entry.setEventJournalId(std::move(eventId));
        // A held row keeps its place in the list with its id alone, which spares the reading of
        // its other columns.
        if (held) continue;
        entry.setEventType(result->stringForColumnIndex(kType));
        entry.setFileId(result->stringForColumnIndex(kFileId));
        entry.setPath(result->stringForColumnIndex(kPath));
        entry.setOriginalPath(result->stringForColumnIndex(kOriginalPath));
        entry.setRetryCount(result->intForColumnIndex(kRetryCount));
        if (auto date = result->stringForColumnIndex(kDate)) {
            entry.setEventDate(DBFormat::dateWithDBFormat(*date));
        }
    }
    result->close();
    if (step == SQLiteResultSet::Step::Error) return std::nullopt;
    return entries;
}
