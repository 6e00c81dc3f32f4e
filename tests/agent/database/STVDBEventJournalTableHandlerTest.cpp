/*
 * Exercises the event journal table against a SQLite database that holds a root row and one file,
 * a.txt. Tests write entries through the handler, or as plain SQL where a row needs odd contents,
 * then read them back through the handler or as text from the sqlite3 helper. The handler runs on
 * the fixture's clock, so a test ages its rows by advancing that clock instead of waiting. The
 * look-ups are checked for which rows they choose, for their answer when the table cannot be read,
 * and for not walking a whole table.
 */
#include "agent/database/STVDBEventJournalTableHandler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "DeviceDatabaseFixture.h"

using database_fixture::DeviceDatabaseTest;
using std::chrono::seconds;

namespace {

class EventJournalTest : public DeviceDatabaseTest {
  protected:
    // The base SetUp has to run first, since addRoot, files_, connection_ and clock_ are all used
    // after it. The file row must exist before a test adds entries, because an entry whose file id
    // has no row is refused.
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        addRoot();
        file_ = add(files_->getRoot(), "a.txt", false, 10);
        journal_ = connection_->eventJournalHandler();
        // Sharing the fixture's clock is what lets a test decide which rows are old enough to be
        // due; on the real clock, clock_->advance would change nothing for the handler.
        journal_->setClock(clock_);
    }

    // Builds an entry without storing it. Leaving out fileID means the id of a.txt, so an entry
    // with no file at all needs setFileId(std::nullopt) afterwards, as the batch test does.
    STVEventJournalEntry entry(const char* type, SQLiteDate date,
                               std::optional<std::string> fileID = std::nullopt) const {
        STVEventJournalEntry e;
        e.setEventType(type);
        e.setEventDate(date);
        e.setFileId(fileID ? fileID : file_->file_id());
        e.setPath("/a.txt");
        return e;
    }
    // A read that failed and a read that found nothing both give an empty vector here. A test that
    // must tell the two apart has to look at the optional itself.
    static std::vector<std::string> idsOf(const IEventJournalAccessor::Entries& entries) {
        std::vector<std::string> ids;
        if (entries) {
            for (const auto& e : *entries) ids.push_back(e.eventJournalId().value_or("?"));
        }
        return ids;
    }

    std::shared_ptr<STVDrivenFile> file_;
    STVDBEventJournalTableHandler* journal_ = nullptr;
};

TEST_F(EventJournalTest, EntriesAreStoredAsTheyAreAndReadBack) {
    STVEventJournalEntry renamed = entry(kEventTypeRenamed, now() + std::chrono::milliseconds(250));
    renamed.setPath("/it's 100%_new.txt");
    // The quote would end an SQL string literal and the rest would run as a statement if the text
    // were pasted into the INSERT. It comes back unchanged only when it is bound as a value.
    renamed.setOriginalPath("/a'); DROP TABLE file; --");
    renamed.setRetryCount(2);
    STVEventJournalEntry plain = entry(kEventTypeChanged, now());
    // An entry without a path is accepted; it shows as empty text in the table and reads back as
    // "" rather than as no value.
    plain.setPath(std::nullopt);
    ASSERT_TRUE(journal_->addEventJournalEntry(renamed));
    ASSERT_TRUE(journal_->addEventJournalEntry(plain));

    // Dates are stored with seven digits of fraction, so 250 ms after 22:13:20 becomes
    // 22:13:20.2500000. Text of this fixed width sorts in order of time.
    EXPECT_EQ(sqlite3("SELECT event_type, event_date, path, original_path, retry_count FROM "
                      "eventjournal ORDER BY event_date"),
              "Changed|2023-11-14 22:13:20.0000000|||0\n"
              "Renamed|2023-11-14 22:13:20.2500000|/it's 100%_new.txt|/a'); DROP TABLE file; "
              "--|2");
    auto events = journal_->getEvents();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    // getEvents orders by date, so the renamed entry comes second: it is dated 250 ms later,
    // although it was added first.
    const STVEventJournalEntry& read = (*events)[1];
    EXPECT_EQ(read, renamed);
    // The fields are compared one by one as well, so that the test does not rest on which of them
    // operator== looks at.
    EXPECT_EQ(read.eventType(), kEventTypeRenamed);
    EXPECT_EQ(read.eventDate(), renamed.eventDate());
    EXPECT_EQ(read.fileId(), file_->file_id());
    EXPECT_EQ(read.path(), renamed.path());
    EXPECT_EQ(read.originalPath(), renamed.originalPath());
    EXPECT_EQ(read.retryCount(), 2);
    EXPECT_EQ((*events)[0].path(), "");
}

// The questions an upload asks at each step tell a journal that could not be asked (another
// connection kept the file locked past the wait) from one without the row: a lock wait is no
// row gone, and must not end the upload.
TEST_F(EventJournalTest, AQuestionThatCouldNotBeAskedAnswersNeitherYesNorNo) {
    STVEventJournalEntry changed = entry(kEventTypeChanged, now());
    ASSERT_TRUE(journal_->addEventJournalEntry(changed));
    // Both ids are taken before the lock is set. Adding the entry gave it its id, so the optional
    // holds a value here.
    const std::string event = *changed.eventJournalId(), file = *file_->file_id();
    ::sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // A second connection holds the whole database, so the handler's reads cannot get their lock
    // for as long as this transaction stays open.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const struct {
        const char* what;
        // Three answers are possible: true, false, and nothing when the question could not be put.
        // The lambdas are kept in a table because the same questions are asked twice, under the
        // lock and after it.
        std::function<std::optional<bool>()> ask;
    } cases[] = {
        {"whether the row is there", [&] { return journal_->eventExists(event); }},
        {"whether the file has another change",
         [&] { return journal_->isThereChangedEventsForFileId(file, "another"); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ask(), std::nullopt) << c.what;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // With the lock gone the same questions answer true, which shows that the earlier nothing came
    // from the lock and not from a lost row. The id "another" belongs to no row, so the stored
    // change counts as a different one.
    for (const auto& c : cases) EXPECT_EQ(c.ask(), true) << c.what;
}

// The watcher asks again and again with the same "since" date; rows appear once 5 s old.
TEST_F(EventJournalTest, RowsBecomeDueFiveSecondsAfterTheirDate) {
    const SQLiteDate start = now();
    STVEventJournalEntry first = entry(kEventTypeCreated, start);
    STVEventJournalEntry second = entry(kEventTypeChanged, start + seconds(2));
    STVEventJournalEntry old = entry(kEventTypeChanged, start - seconds(60));
    // Added out of date order, so that the order of the results below can only come from the
    // dates.
    journal_->addEventJournalEntry(second);
    journal_->addEventJournalEntry(first);
    journal_->addEventJournalEntry(old);
    // The old row is dated 60 s before the start and "since" 30 s before it, so that row stays out
    // of every dated answer below however long it has been due.
    const SQLiteDate since = start - seconds(30);

    // At 3 s the first row is 3 s old and not yet due. At 6 s it is due, while the second, dated 2
    // s later, is only 4 s old. At 8 s the second is 6 s old and both are given.
    clock_->advance(seconds(3));
    EXPECT_TRUE(idsOf(journal_->getEventsSinceDate(since, 10)).empty());
    clock_->advance(seconds(3));
    EXPECT_EQ(idsOf(journal_->getEventsSinceDate(since, 10)),
              std::vector<std::string>{*first.eventJournalId()});
    clock_->advance(seconds(2));
    EXPECT_EQ(idsOf(journal_->getEventsSinceDate(since, 10)),
              (std::vector<std::string>{*first.eventJournalId(), *second.eventJournalId()}));
    // With both rows due, a limit of 1 keeps the earliest, so a caller working in small portions
    // takes the rows in order of date.
    EXPECT_EQ(idsOf(journal_->getEventsSinceDate(since, 1)),
              std::vector<std::string>{*first.eventJournalId()});
    // getEvents asks neither for an age nor for a start date, so the old row is listed too, and
    // first.
    EXPECT_EQ(idsOf(journal_->getEvents()),
              (std::vector<std::string>{*old.eventJournalId(), *first.eventJournalId(),
                                        *second.eventJournalId()}));
}

TEST_F(EventJournalTest, ABatchStoresWhatItCanAndEveryEntryGetsAnID) {
    std::vector<STVEventJournalEntry> batch{entry(kEventTypeCreated, now()),
                                            entry(kEventTypeChanged, now(), "NOT-A-FILE"),
                                            entry(kEventTypeDeleted, now())};
    // The entry already has an id, and adding must replace it: "OLD-ID" has 6 characters and would
    // fail the check for 36 below.
    batch[1].setEventJournalId("OLD-ID");
    // The result is the number of rows stored. The middle entry names a file that has no row and
    // is refused, but the entry after it is still stored.
    EXPECT_EQ(journal_->addEventJournalEntries(batch), 2);
    for (const auto& e : batch) {
        ASSERT_TRUE(e.eventJournalId());
        EXPECT_EQ(e.eventJournalId()->size(), 36u);
    }
    EXPECT_EQ(journal_->eventCount(), 2);
    // The refused entry carries a new id that no row has. The answer is a definite false, not
    // nothing, because the table could be read.
    EXPECT_EQ(journal_->eventExists(*batch[1].eventJournalId()), false);

    STVEventJournalEntry noFile = entry(kEventTypeChanged, now());
    noFile.setFileId(std::nullopt);
    EXPECT_FALSE(journal_->addEventJournalEntry(noFile));
    // An id does not prove that a row was stored: it is given even when the add returns false, so
    // callers must go by the result.
    EXPECT_TRUE(noFile.eventJournalId());
}

TEST_F(EventJournalTest, QuestionsAboutTheEventsOfAFile) {
    const std::string file = *file_->file_id();
    STVEventJournalEntry changed = entry(kEventTypeChanged, now());
    STVEventJournalEntry deleted = entry(kEventTypeDeleted, now() - seconds(10));
    journal_->addEventJournalEntry(changed);
    journal_->addEventJournalEntry(deleted);

    EXPECT_EQ(journal_->eventExists(*changed.eventJournalId()), true);
    // Pasted into the statement, this text would make the condition true for any row. Bound as a
    // value it is just an id that nobody has.
    EXPECT_EQ(journal_->eventExists("' OR ''='"), false);
    EXPECT_TRUE(journal_->isThereCreateAndChangedEventsForFileId(file));
    EXPECT_TRUE(journal_->isThereChangedEventsForFileId(file));
    // Leaving out the row's own id leaves no other change. This form answers an optional, so it is
    // compared with false; EXPECT_FALSE on an optional would only ask whether it holds an answer.
    EXPECT_EQ(journal_->isThereChangedEventsForFileId(file, *changed.eventJournalId()), false);
    EXPECT_FALSE(journal_->isThereChangedEventsForFileId("' OR ''='"));
    EXPECT_EQ(idsOf(journal_->getAllDeletedEvents()),
              std::vector<std::string>{*deleted.eventJournalId()});
    // The deletion is dated 10 s ago, so it lies after a date 20 s back and before the present
    // one.
    EXPECT_EQ(idsOf(journal_->deletedEventsWithFileId(file, now() - seconds(20))),
              std::vector<std::string>{*deleted.eventJournalId()});
    EXPECT_TRUE(idsOf(journal_->deletedEventsWithFileId(file, now())).empty());
    EXPECT_EQ(idsOf(journal_->deletedEventsSinceDate(now() - seconds(20), 5)),
              std::vector<std::string>{*deleted.eventJournalId()});

    journal_->incrementRetryCountForEventWithEventid(*changed.eventJournalId());
    journal_->incrementRetryCountForEventWithEventid(*changed.eventJournalId());
    // The count is read from the table, because the calls are given only the id and so cannot
    // touch the entry object held by the test.
    EXPECT_EQ(sqlite3("SELECT retry_count FROM eventjournal WHERE event_type = 'Changed'"), "2");

    journal_->removeEvent(changed);
    // Removing an id that no row has still returns true, so the result does not tell whether a row
    // was there.
    EXPECT_TRUE(journal_->removeEntryWithEventJournalId("NO-SUCH-ID"));
    // The deletion is still in the journal, but it counts neither as a creation nor as a change.
    EXPECT_FALSE(journal_->isThereCreateAndChangedEventsForFileId(file));
    EXPECT_EQ(journal_->eventCount(), 1);
}

// What the watcher asks of a file's other rows, in one statement: a later deletion, a later
// upload (by date, then by id among rows of one date, so that exactly the last has none) and a
// move; rows of other files and earlier rows count for nothing, and without a date only the
// move is known.
TEST_F(EventJournalTest, OneStatementTellsOfAFilesLaterDeletionLaterUploadAndMove) {
    const std::string file = *file_->file_id();
    auto other = add(files_->getRoot(), "b.txt", false, 1);
    const SQLiteDate at = now();
    using Rows = STVDBEventJournalTableHandler::RowsOfFile;
    // The other row: its type, its date in seconds after the asking row's, its id (the asking
    // row's is "G"), and whether it is a row of another file.
    const struct {
        const char* what;
        const char* type;
        int after;
        const char* id;
        bool elsewhere;
        // The three values stand for laterDeletion, laterUpload and move, in that order; empty
        // braces mean that none of them is expected.
        Rows expected;
    } cases[] = {
        {"nothing else", nullptr, 0, "", false, {}},
        {"a later deletion", kEventTypeDeleted, 1, "", false, {true, false, false}},
        {"an earlier deletion", kEventTypeDeleted, -1, "", false, {}},
        {"a later upload", kEventTypeChanged, 1, "", false, {false, true, false}},
        {"an earlier upload", kEventTypeCreated, -1, "", false, {}},
        {"an upload of that date after it", kEventTypeScanned, 0, "M", false, {false, true, false}},
        {"an upload of that date before it", kEventTypeScanned, 0, "A", false, {}},
        {"a move, however dated", kEventTypeRenamed, -9, "", false, {false, false, true}},
        {"rows of another file", kEventTypeDeleted, 1, "", true, {}},
    };
    for (const auto& c : cases) {
        // Starting each case from an empty journal leaves at most one row, which is what allows
        // the UPDATE below to go without a WHERE.
        sqlite3("DELETE FROM eventjournal");
        if (c.type) {
            STVEventJournalEntry row =
                entry(c.type, at + seconds(c.after), c.elsewhere ? other->file_id() : std::nullopt);
            journal_->addEventJournalEntry(row);
            // An empty id keeps the generated one, since those cases are decided without it. For
            // rows of one date the ids are compared as text: "M" sorts after the asking row's "G"
            // and is a later upload, "A" sorts before it and is not.
            if (*c.id)
                sqlite3(std::string("UPDATE eventjournal SET eventjournal_id = '") + c.id + "'");
        }
        const auto rows = journal_->rowsOfFileBeside(file, at, "G");
        EXPECT_EQ(rows.laterDeletion, c.expected.laterDeletion) << c.what;
        EXPECT_EQ(rows.laterUpload, c.expected.laterUpload) << c.what;
        EXPECT_EQ(rows.move, c.expected.move) << c.what;
        // Without a date nothing can be called later, so only the move may still be reported, and
        // it must be the same as in the dated answer.
        const auto undated = journal_->rowsOfFileBeside(file, std::nullopt, "G");
        EXPECT_FALSE(undated.laterDeletion || undated.laterUpload) << c.what;
        EXPECT_EQ(undated.move, c.expected.move) << c.what;
    }
}

// An upload waits while the file, or a folder above it, has a move the service has not been
// told of; moves elsewhere, and rows of other kinds, do not hold it. The walk up the folders
// that finds the moves gives the file's path too.
TEST_F(EventJournalTest, AMoveOfTheFileOrOfAFolderAboveItHoldsItsUpload) {
    auto outer = add(files_->getRoot(), "Outer", true);
    auto inner = add(outer, "Inner", true);
    auto file = add(inner, "b.txt", false, 1);
    auto beside = add(files_->getRoot(), "Beside", true);
    const struct {
        const char* what;
        std::shared_ptr<STVDrivenFile> row;
        const char* type;
        bool holds;
    } cases[] = {
        {"no row", nullptr, nullptr, false},
        {"the file moved", file, kEventTypeRenamed, true},
        {"its folder moved", inner, kEventTypeRenamed, true},
        {"the folder above that moved", outer, kEventTypeRenamed, true},
        {"the root's row moved", files_->getRoot(), kEventTypeRenamed, true},
        {"a folder beside it moved", beside, kEventTypeRenamed, false},
        {"its folder deleted", inner, kEventTypeDeleted, false},
    };
    // Two look-ups make the answer: the journal handler knows the moves of the file itself, the
    // file handler those of the folders above it. Either one is enough to hold the upload.
    const auto holds = [&](const STVDrivenFile& row) {
        return journal_->rowsOfFileBeside(*row.file_id(), now(), "").move ||
               files_->rowsAbove(row, true).move;
    };
    for (const auto& c : cases) {
        sqlite3("DELETE FROM eventjournal");
        if (c.row) {
            STVEventJournalEntry row = entry(c.type, now(), c.row->file_id());
            journal_->addEventJournalEntry(row);
        }
        EXPECT_EQ(holds(*file), c.holds) << c.what;
        const auto above = files_->rowsAbove(*file, true);
        // The path is compared only where no move was found; pathBelow puts the file's name below
        // the folders which that same walk passed.
        if (!above.move) {
            EXPECT_EQ(files_->pathBelow(above, *file), "/Outer/Inner/b.txt") << c.what;
        }
    }
    // A damaged table whose parents go round ends the walk all the same, as does a missing
    // row; a move of the missing row's id still counts.
    sqlite3("DELETE FROM eventjournal; UPDATE file SET parent_id = '" + *inner->file_id() +
            "' WHERE file_id = '" + *outer->file_id() + "'");
    // Inner lies in Outer and Outer now lies in Inner, so the walk up never meets the root. It has
    // to stop by itself and report no move.
    EXPECT_FALSE(holds(*files_->fileWithFileID(*file->file_id())));
    // The row with the unknown parent exists only in memory, as a copy, so the table keeps the
    // real one.
    auto orphan = std::make_shared<STVDrivenFile>(*file);
    orphan->setParent_id("NO-SUCH-FOLDER");
    EXPECT_FALSE(files_->rowsAbove(*orphan, true).move);
    // Foreign keys are turned off first, since otherwise the journal would refuse a row whose file
    // id is not in the file table.
    sqlite3("PRAGMA foreign_keys = OFF; INSERT INTO eventjournal VALUES ('E1', 'Renamed', '" +
            DBFormat::dbFormat(now()) + "', 'NO-SUCH-FOLDER', '/x', '/y', 0)");
    EXPECT_TRUE(files_->rowsAbove(*orphan, true).move);
}

// The engine asks these for every file it handles: with a journal of many rows, a look-up that
// reads the whole journal makes each file cost more the longer the journal is.
TEST_F(EventJournalTest, TheEnginesLookUpsReadNoWholeTable) {
    auto folder = add(files_->getRoot(), "Folder", true);
    std::vector<STVEventJournalEntry> others;
    for (int i = 0; i < 40; ++i) {
        auto other = add(folder, "other" + std::to_string(i), false, 1);
        // Odd numbers become changes and even ones deletions, 20 of each, all of other files, so
        // that a look-up by type alone would still meet many rows that are not asked for.
        others.push_back(entry(i % 2 ? kEventTypeChanged : kEventTypeDeleted,
                               now() - seconds(100 + i), other->file_id()));
    }
    journal_->addEventJournalEntries(others);
    STVEventJournalEntry changed = entry(kEventTypeChanged, now() - seconds(10));
    journal_->addEventJournalEntry(changed);
    auto gone = add(folder, "gone.txt", false, 1);
    STVEventJournalEntry goneChanged = entry(kEventTypeChanged, now(), gone->file_id());
    journal_->addEventJournalEntry(goneChanged);
    const std::string file = *file_->file_id();
    const std::string event = *changed.eventJournalId();

    ::sqlite3* db = connection_->databaseHandler()->database()->sqliteHandle();
    // Steps of whole-table scans made by every statement of the connection since last asked.
    auto fullScanSteps = [db] {
        // sqlite3_next_stmt goes through the statements still prepared on the connection, so the
        // sum covers those kept after a question returned. The last argument, 1, sets each counter
        // back to zero as it is read. An automatic index is counted too, because SQLite fills it
        // by reading the table.
        int steps = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1) +
                     sqlite3_stmt_status(s, SQLITE_STMTSTATUS_AUTOINDEX, 1);
        return steps;
    };
    const struct {
        const char* what;
        // The cases run in the order of the table. Removing the file has to stay last, since an
        // earlier case still walks up from the same file.
        std::function<void()> ask;
    } cases[] = {
        {"due rows", [&] { journal_->getEventsSinceDate(now() - seconds(1000), 2); }},
        {"a file's deletions",
         [&] { journal_->deletedEventsWithFileId(file, now() - seconds(20)); }},
        {"a file's changes", [&] { journal_->isThereChangedEventsForFileId(file); }},
        {"a file's other changes", [&] { journal_->isThereChangedEventsForFileId(file, event); }},
        {"a file's creations and changes",
         [&] { journal_->isThereCreateAndChangedEventsForFileId(file); }},
        {"moving a row's date", [&] { journal_->updateEventJournalEntry(changed); }},
        {"a file's other rows",
         [&] { journal_->rowsOfFileBeside(file, now() - seconds(20), event); }},
        {"a move of a folder above a file", [&] { files_->rowsAbove(*gone, true); }},
        {"a folder's files without rows",
         [&] { files_->notSynchronizedFilesWithNoEventsWithinFolder(*folder); }},
        {"removing a file with rows", [&] { files_->removeFileWithID(*gone->file_id()); }},
    };
    for (const auto& c : cases) {
        // This call only clears the counters, so that steps made by the setup or by the case
        // before are not charged to this one.
        fullScanSteps();
        c.ask();
        EXPECT_EQ(fullScanSteps(), 0) << c.what;
    }
    // There were 40 rows of other files, one of a.txt and one of gone.txt, 42 in all; the removal
    // took one of them.
    EXPECT_EQ(journal_->eventCount(), 41);  // the removed file's row went with it
}

TEST_F(EventJournalTest, MovingTheDateOfAnEvent) {
    STVEventJournalEntry changed = entry(kEventTypeChanged, now());
    journal_->addEventJournalEntry(changed);
    // This entry was never stored and has no id, yet its date reaches the stored row, so the row
    // is not found by id.
    STVEventJournalEntry later = entry(kEventTypeChanged, now() + seconds(60));
    EXPECT_TRUE(journal_->updateEventJournalEntry(later));
    EXPECT_EQ(journal_->getEvents()->front().eventDate(), now() + seconds(60));
    // The journal holds only a change, so an entry of another type finds no row to move, and the
    // answer is false.
    EXPECT_FALSE(journal_->updateEventJournalEntry(entry(kEventTypeRenamed, now())));
    EXPECT_FALSE(journal_->updateEventJournalEntry(entry(kEventTypeDeleted, now())));
}

TEST_F(EventJournalTest, ADateThatDoesNotParseReadsAsNoDate) {
    // The row is written as plain SQL because the handler formats the dates it stores and would
    // not write this text. The row must still be listed; only its date is missing.
    sqlite3("INSERT INTO eventjournal VALUES ('E1', 'Changed', 'yesterday', '" + *file_->file_id() +
            "', '/a.txt', '', 0)");
    auto events = journal_->getEvents();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_FALSE(events->front().eventDate());
}

// An empty queue and a queue that could not be read are different answers.
TEST_F(EventJournalTest, AFailedReadIsNothingRatherThanAnEmptyList) {
    auto empty = journal_->getEvents();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    sqlite3("DROP TABLE eventjournal");
    EXPECT_FALSE(journal_->getEvents());
    EXPECT_FALSE(journal_->getEventsSinceDate(now(), 10));
    // Only the lists tell a failed read apart. The count answers 0 and this form of the question
    // answers false, just as they would for an empty journal.
    EXPECT_EQ(journal_->eventCount(), 0);
    EXPECT_FALSE(journal_->isThereChangedEventsForFileId(*file_->file_id()));
}

}  // namespace
