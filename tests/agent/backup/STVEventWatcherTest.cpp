#include "agent/backup/STVEventWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "TestEnvironment.h"
#include "agent/backup/STVEventWatcherDelegate.h"
#include "agent/backup/STVOperation.h"
#include "agent/database/DeviceDatabaseFixture.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/database/STVEventJournalEntry.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using database_fixture::DeviceDatabaseTest;
using namespace std::chrono_literals;

namespace {

// Wants `room` rows a pass, and notes when each pass asked and what it was handed. The rows of
// the files in `busyFiles` are queued, each with a stand-in operation held in `operations` (so
// that the watcher holds them as on their way until the test lets the operation go); the
// others are left to be looked at again.
class RecordingDispatcher : public STVEventWatcherDelegate {
  public:
    explicit RecordingDispatcher(const platform::Scheduler& clock) : clock_(clock) {}

    int32_t countOfEventsToFind() override {
        std::lock_guard lock(mutex_);
        passes.push_back(clock_.now().time_since_epoch());
        passThreads.push_back(platform::Thread::current());
        return room;
    }
    void eventWatcherFoundEvent(STVEventWatcher& watcher, const STVEventJournalEntry& event,
                                const STVDrivenFile& file) override {
        std::lock_guard lock(mutex_);
        found.push_back(event.eventType().value_or("") + " " + file.filePath().value_or(""));
        handed.push_back(event.eventJournalId().value_or(""));
        if (onFound) onFound(watcher, event);
        if (!busyFiles.count(event.fileId().value_or(""))) return;
        operations.push_back(std::make_shared<STVOperation>());
        queued.push_back(event);
        watcher.rowQueued(event, operations.back());
    }
    std::size_t passCount() {
        std::lock_guard lock(mutex_);
        return passes.size();
    }

    std::mutex mutex_;
    int32_t room = 1;
    std::vector<platform::Scheduler::Duration> passes;
    std::vector<std::shared_ptr<platform::Thread>> passThreads;
    std::vector<std::string> found;
    // The ids of the rows handed over.
    std::vector<std::string> handed;
    // Files whose rows are queued when handed over, and the operations made for them.
    std::set<std::string> busyFiles;
    std::vector<std::shared_ptr<STVOperation>> operations;
    std::vector<STVEventJournalEntry> queued;
    // Called for each row handed over, as the dispatcher asks the watcher about other rows.
    std::function<void(STVEventWatcher&, const STVEventJournalEntry&)> onFound;

  private:
    const platform::Scheduler& clock_;
};

class JournalWatcherTest : public DeviceDatabaseTest {
  protected:
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        root_ = addRoot();
        journal_ = connection_->eventJournalHandler();
        journal_->setClock(clock_);
        watcher_.setScheduler(clock_);
        watcher_.setDelegate(&dispatcher_);
        watcher_.setEventJournalAccessor(journal_);
        watcher_.setDatabaseConnection(connection_.get());
        watcher_.setWorkerDeviceId("SERVER-1");
    }
    void TearDown() override { watcher_.stop(); }

    void journal(const char* type, const std::shared_ptr<STVDrivenFile>& file,
                 std::chrono::seconds age) {
        STVEventJournalEntry entry;
        entry.setEventType(type);
        entry.setEventDate(now() - age);
        entry.setFileId(file->file_id());
        entry.setPath("/" + file->name_long().value_or(""));
        ASSERT_TRUE(journal_->addEventJournalEntry(entry));
    }
    // A row naming the places given, rather than the file's own.
    void journal(const char* type, const std::shared_ptr<STVDrivenFile>& file,
                 const std::string& from, const std::string& to, std::chrono::seconds age) {
        ASSERT_FALSE(journalled(type, file, from, to, age).empty());
    }
    // The same, answering the row's id (none when it could not be written).
    std::string journalled(const char* type, const std::shared_ptr<STVDrivenFile>& file,
                           const std::string& from, const std::string& to,
                           std::chrono::seconds age) {
        STVEventJournalEntry entry;
        entry.setEventType(type);
        entry.setEventDate(now() - age);
        entry.setFileId(file->file_id());
        entry.setPath(to);
        if (!from.empty()) entry.setOriginalPath(from);
        return journal_->addEventJournalEntry(entry) ? *entry.eventJournalId() : "";
    }
    std::string remainingRows() const {
        return sqlite3("SELECT event_type, path FROM eventjournal ORDER BY event_date");
    }
    // Starts the watcher with one "Changed" row of the file, which it hands over and the
    // dispatcher queues: its work on its way. The row.
    STVEventJournalEntry startWithQueuedRow(const std::shared_ptr<STVDrivenFile>& busy) {
        dispatcher_.room = 1;
        dispatcher_.busyFiles = {*busy->file_id()};
        journal(kEventTypeChanged, busy, 30s);
        watcher_.start();
        clock_->advance(0s);
        return journal_->getEvents()->front();
    }
    // As the dispatcher's work would, once the work of the rows queued so far has ended: each
    // row settled and gone from the journal.
    void settleQueued() {
        for (const auto& event : dispatcher_.queued) {
            watcher_.rowEnded(*event.eventJournalId(), OperationEnd::Done);
            watcher_.rowSettled(*event.eventJournalId());
            journal_->removeEvent(event);
        }
        dispatcher_.queued.clear();
        dispatcher_.operations.clear();
    }
    // Seconds from the clock's start at which each pass asked for rows.
    std::vector<long> passSeconds() {
        std::vector<long> seconds;
        for (auto at : dispatcher_.passes)
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(at).count());
        return seconds;
    }

    std::shared_ptr<STVDrivenFile> root_;
    STVDBEventJournalTableHandler* journal_ = nullptr;
    RecordingDispatcher dispatcher_{*clock_};
    STVEventWatcher watcher_;
};

TEST_F(JournalWatcherTest, HandsOverValidRowsAndDeletesOvertakenAndInvalidOnes) {
    auto file = add(root_, "a.txt", false, 10);
    auto folder = add(root_, "Photos", true);
    journal(kEventTypeChanged, file, 40s);
    journal(kEventTypeDeleted, file, 30s);
    journal(kEventTypeRenamed, folder, 20s);
    journal(kEventTypeCreated, folder, 19s);
    // A row whose file row is gone: the outside tool does not enforce the key.
    sqlite3(
        "INSERT INTO eventjournal (eventjournal_id, event_type, event_date, file_id, path) "
        "VALUES ('E-GONE', 'Scanned', '2023-11-14 22:13:10.0000000', 'NO-SUCH-FILE', "
        "'/gone.txt')");
    dispatcher_.room = 10;

    const std::string log = testing_support::capturedLog([&] {
        watcher_.start();
        clock_->advance(0s);
    });

    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Deleted /a.txt", "Renamed /Photos"}));
    // The handed-over rows stay until their work has ended; the others are gone.
    EXPECT_EQ(remainingRows(), "Deleted|/a.txt\nRenamed|/Photos");
    EXPECT_EQ(testing_support::occurrences(
                  log,
                  "[ERROR] Event that is causing backup can not refer to a folder, but it "
                  "actually did"),
              1u);
    EXPECT_EQ(testing_support::occurrences(log, "[WARN] Event was removed because it is invalid."),
              2u);
}

// A new file is found by a scan and by its events; an edit writes many rows. Only the last row
// of a file is handed over, and the rows merged away leave room in the same pass.
TEST_F(JournalWatcherTest, RowsWaitingToUploadOneFileMergeIntoTheLast) {
    auto a = add(root_, "a.txt", false, 1);
    auto b = add(root_, "b.txt", false, 1);
    journal(kEventTypeScanned, a, 40s);
    journal(kEventTypeChanged, a, 30s);
    journal(kEventTypeCreated, b, 25s);
    journal(kEventTypeChanged, a, 20s);
    dispatcher_.room = 1;
    watcher_.start();
    clock_->advance(0s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Created /b.txt"}));
    EXPECT_EQ(remainingRows(), "Created|/b.txt\nChanged|/a.txt");
    journal_->removeEvent(journal_->getEvents()->front());
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Created /b.txt", "Changed /a.txt"}));
}

// What the journal's writers tell once a pass has read a row, and before the row's upload
// watches it, reaches the watch: the pass listens from before its first read (a commit that
// ended before the read is in what the pass read).
TEST_F(JournalWatcherTest, ARowHandedOutHearsOfWhatWasToldSinceThePassReadIt) {
    const auto notices = JournalNotices::create();
    watcher_.setJournalNotices(notices);
    auto a = add(root_, "a.txt", false, 1);
    journal(kEventTypeChanged, a, 30s);
    std::shared_ptr<const JournalNotices::Watch> watch;
    dispatcher_.onFound = [&](STVEventWatcher& watcher, const STVEventJournalEntry& event) {
        // Other connections' commits: a newer change of the file, and the row's removal.
        notices->changeWritten(*a->file_id(), "newer");
        notices->rowRemoved(*event.eventJournalId());
        watch = watcher.watchRow(event);
    };
    watcher_.start();
    clock_->advance(0s);
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->changed());
    EXPECT_TRUE(watch->removed());
}

// The changes of state of one pass are told in one line, in their order, and so are those a
// call from outside a pass takes in; none is left untold.
TEST_F(JournalWatcherTest, TheChangesOfStateOfAPassAreOneLineInTheirOrder) {
    auto a = add(root_, "a.txt", false, 1);
    auto b = add(root_, "b.txt", false, 1);
    journal(kEventTypeChanged, a, 40s);
    journal(kEventTypeChanged, a, 30s);
    journal(kEventTypeCreated, b, 25s);
    const auto rows = *journal_->getEvents();
    dispatcher_.room = 2;
    dispatcher_.busyFiles = {*b->file_id()};
    const auto line = [](const STVEventJournalEntry& row, const char* file, const char* state) {
        return "row " + *row.eventJournalId() + " (upload of file " + file + " at " + *row.path() +
               "): " + state;
    };

    std::string log = testing_support::capturedLog([&] {
        watcher_.start();
        clock_->advance(0s);
    });
    EXPECT_EQ(testing_support::occurrences(log, "[DEBUG] Journal "), 1u);
    EXPECT_EQ(testing_support::occurrences(
                  log, "[DEBUG] Journal " +
                           line(rows[0], a->file_id()->c_str(),
                                "dropped because a later row uploads its file") +
                           "; " + line(rows[2], b->file_id()->c_str(), "queued") + "\n"),
              1u);

    log = testing_support::capturedLog([&] {
        watcher_.rowEnded(*rows[2].eventJournalId(), OperationEnd::Done);
        watcher_.rowSettled(*rows[2].eventJournalId());
        EXPECT_FALSE(watcher_.row(*rows[2].eventJournalId()));
    });
    EXPECT_EQ(
        testing_support::occurrences(
            log, "[DEBUG] Journal " + line(rows[2], b->file_id()->c_str(), "settling after done") +
                     "; " + line(rows[2], b->file_id()->c_str(), "done") + "\n"),
        1u);
}

// A copied folder is found by the scan and by its events: each file's "Scanned" row is overtaken
// by its "Changed" row; a tree removed while lost changes were compared again can leave a file
// two deletions. More of them than a pass looks at are removed in passes that follow at once,
// not one pass every two seconds (handed over, a deletion overtaken by another ended a pass).
TEST_F(JournalWatcherTest, ManyOvertakenRowsAreRemovedWithoutWaitingBetweenPasses) {
    const struct {
        const char* earlier;
        const char* later;
    } cases[] = {{kEventTypeScanned, kEventTypeChanged}, {kEventTypeDeleted, kEventTypeDeleted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.earlier);
        sqlite3("DELETE FROM eventjournal");
        dispatcher_.found.clear();
        std::vector<std::shared_ptr<STVDrivenFile>> files;
        for (int i = 0; i < 100; ++i)
            files.push_back(add(root_, c.earlier + std::to_string(i), false, 1));
        for (const auto& file : files) journal(c.earlier, file, 40s);
        for (const auto& file : files) journal(c.later, file, 30s);
        dispatcher_.room = 1;
        watcher_.start();
        clock_->advance(0s);
        watcher_.stop();
        ASSERT_EQ(dispatcher_.found.size(), 1u);
        EXPECT_EQ(dispatcher_.found.front().rfind(std::string(c.later) + " /", 0), 0u)
            << dispatcher_.found.front();
        EXPECT_EQ(sqlite3("SELECT event_type, COUNT(*) FROM eventjournal GROUP BY event_type"),
                  std::string(c.later) + "|100");
    }
}

// A file or folder deleted and made again at its path (saved anew, or moved away and back) is
// not deleted at the service. The new file's row takes over the old one's checksum, so that the
// same content does not travel again, and the old row goes; a file moved before it was deleted
// has its move sent first, which brings the service's copy to the path; its deletion, and the
// new file's upload there, wait for that. A path that stays empty or holds an item of another kind
// is deleted as before.
TEST_F(JournalWatcherTest, AnItemMadeAgainAtItsPathIsNotDeletedAtTheService) {
    auto oldFolder = add(root_, "Sub", true);
    auto oldFile = add(root_, "a.txt", false, 1);
    auto oldMoved = add(root_, "moved.txt", false, 1);
    auto oldGone = add(root_, "gone.txt", false, 1);
    auto oldKind = add(root_, "kind", false, 1);
    sqlite3(
        "UPDATE file SET md5 = 'digest of ' || name_long, synchronized = modify_date WHERE "
        "is_folder = 0");
    sqlite3("UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id <> '" +
            *root_->file_id() + "'");
    auto newFolder = add(root_, "Sub", true);
    auto newFile = add(root_, "a.txt", false, 1);
    auto newMoved = add(root_, "moved.txt", false, 1);
    auto newKind = add(root_, "kind", true);
    journal(kEventTypeRenamed, oldMoved, 41s);
    journal(kEventTypeDeleted, oldFolder, 40s);
    journal(kEventTypeDeleted, oldFile, 39s);
    journal(kEventTypeDeleted, oldMoved, 39s);
    journal(kEventTypeDeleted, oldGone, 38s);
    journal(kEventTypeDeleted, oldKind, 37s);
    journal(kEventTypeScanned, newFile, 30s);
    journal(kEventTypeScanned, newMoved, 30s);
    dispatcher_.room = 10;
    watcher_.start();
    clock_->advance(0s);
    // A deleted row has no name left, and so no path: the rows handed over are told by their
    // events' paths.
    EXPECT_EQ(dispatcher_.found,
              (std::vector<std::string>{"Renamed ", "Deleted ", "Deleted ", "Scanned /a.txt"}));
    EXPECT_EQ(remainingRows(),
              "Renamed|/moved.txt\nDeleted|/moved.txt\nDeleted|/gone.txt\nDeleted|/kind\n"
              "Scanned|/a.txt\nScanned|/moved.txt");
    const auto files = [&] {
        return sqlite3(
            "SELECT name_long, ifnull(md5, ''), synchronized IS NOT NULL FROM file "
            "WHERE is_folder = 0 ORDER BY name_long, md5");
    };
    EXPECT_EQ(files(),
              "|digest of gone.txt|1\n|digest of kind|1\n|digest of moved.txt|1\n"
              "a.txt|digest of a.txt|1\nmoved.txt||0");

    // The move has been sent; the new file at its path goes after the deletion there.
    journal_->removeEvent(journal_->getEvents()->front());
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found.back(), "Scanned /moved.txt");
    EXPECT_EQ(remainingRows(),
              "Deleted|/gone.txt\nDeleted|/kind\nScanned|/a.txt\nScanned|/moved.txt");
    EXPECT_EQ(files(),
              "|digest of gone.txt|1\n|digest of kind|1\na.txt|digest of a.txt|1\n"
              "moved.txt|digest of moved.txt|1");
}

// A file written a moment ago is still being written: its row waits, without holding back the
// rows behind it, and goes once the file has rested.
TEST_F(JournalWatcherTest, AFileStillBeingWrittenIsSentOnceItHasSettled) {
    testing_support::TemporaryFolder disk;
    sqlite3("UPDATE device SET mount_point = '" + disk.path() + "'");
    const auto written = [&](const std::string& name, std::chrono::seconds ago) {
        writeFile(disk / name, "content");
        const auto when = std::chrono::system_clock::to_time_t(now() - ago);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (disk / name).c_str(), times, 0), 0);
    };
    auto growing = add(root_, "growing.bin", false, 1);
    auto done = add(root_, "done.bin", false, 1);
    written("growing.bin", 1s);
    written("done.bin", 60s);
    journal(kEventTypeChanged, growing, 30s);
    journal(kEventTypeChanged, done, 20s);
    dispatcher_.room = 1;
    watcher_.start();
    clock_->advance(0s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Changed /done.bin"}));
    journal_->removeEvent(journal_->getEvents()->back());
    clock_->advance(2s);  // written 3 s ago
    EXPECT_EQ(dispatcher_.found.size(), 1u);
    clock_->advance(2s);  // written 5 s ago
    EXPECT_EQ(dispatcher_.found,
              (std::vector<std::string>{"Changed /done.bin", "Changed /growing.bin"}));
}

// A file that never rests 5 s (written, and journalled, every second) is not left waiting for
// good: once its uploads have waited a minute its oldest row goes all the same, and the next a
// minute after that.
TEST_F(JournalWatcherTest, AFileThatNeverRestsIsSentOnceAMinute) {
    testing_support::TemporaryFolder disk;
    sqlite3("UPDATE device SET mount_point = '" + disk.path() + "'");
    auto log = add(root_, "log.txt", false, 1);
    dispatcher_.room = 1;
    watcher_.start();
    std::vector<int> sentAt;
    for (int second = 0; second < 150; ++second) {
        writeFile(disk / "log.txt", "line " + std::to_string(second));
        const auto when = std::chrono::system_clock::to_time_t(now());
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "log.txt").c_str(), times, 0), 0);
        journal(kEventTypeChanged, log, 0s);
        const auto handedOver = dispatcher_.found.size();
        clock_->advance(1s);
        if (dispatcher_.found.size() == handedOver) continue;
        sentAt.push_back(second);
        // As the dispatcher's work would, once the upload has ended.
        journal_->removeEvent(journal_->getEvents()->front());
    }
    ASSERT_EQ(sentAt.size(), 2u);
    EXPECT_GE(sentAt[0], 60);
    EXPECT_LE(sentAt[0], 72);
    EXPECT_GE(sentAt[1] - sentAt[0], 58);
    EXPECT_LE(sentAt[1] - sentAt[0], 66);
}

// The service hears of the changes at one place in the order they were made, also when they are
// changes of different files: a row whose work is on its way holds back every later row that
// names its places, a place inside them or a folder above them, until that work has ended; rows
// elsewhere go on. (Which pairs wait is the ordering rule's table, in JournalRowTest; this is
// the watcher keeping it across passes.)
TEST_F(JournalWatcherTest, ARowPassedByHoldsBackLaterRowsOfOtherFilesAtItsPlaces) {
    const struct {
        const char* what;
        const char* earlierFrom;
        const char* earlierTo;
        const char* laterType;
        const char* laterFrom;
        const char* laterTo;
        bool held;
    } cases[] = {
        {"moved onto the name another file left", "/y", "/z", kEventTypeRenamed, "/x", "/y", true},
        {"made where another file left", "/y", "/z", kEventTypeCreated, "", "/y", true},
        {"moved out of a folder still being moved", "/d", "/e", kEventTypeRenamed, "/e/g", "/g",
         true},
        {"deleted in a folder still being moved", "/d", "/e", kEventTypeDeleted, "", "/e/g", true},
        {"a folder above moved", "/d/f", "/d/g", kEventTypeRenamed, "/d", "/e", true},
        {"elsewhere", "/y", "/z", kEventTypeRenamed, "/p", "/q", false},
        {"a name that only begins alike", "/d", "/e", kEventTypeRenamed, "/ef", "/g", false},
    };
    auto busy = add(root_, "busy", false, 1);
    auto later = add(root_, "later", false, 1);
    dispatcher_.room = 1;
    dispatcher_.busyFiles = {*busy->file_id()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3("DELETE FROM eventjournal");
        dispatcher_.found.clear();
        journal(kEventTypeRenamed, busy, c.earlierFrom, c.earlierTo, 30s);
        watcher_.start();
        clock_->advance(0s);
        ASSERT_EQ(dispatcher_.found, std::vector<std::string>{"Renamed /busy"});
        const auto busyRow = journal_->getEvents()->front();
        ASSERT_EQ(watcher_.row(*busyRow.eventJournalId())->state, JournalRow::State::Queued);
        journal(c.laterType, later, c.laterFrom, c.laterTo, 20s);
        clock_->advance(2s);

        if (c.held) {
            EXPECT_EQ(dispatcher_.found, std::vector<std::string>{"Renamed /busy"});
            const auto laterRow = journal_->getEvents()->back();
            const auto record = watcher_.row(*laterRow.eventJournalId());
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, JournalRow::State::HeldBack);
            EXPECT_EQ(record->reason.rfind("by row " + *busyRow.eventJournalId() + " at /", 0), 0u)
                << record->description();
            // The busy file's work has ended, and then been settled: its row has gone.
            watcher_.rowEnded(*busyRow.eventJournalId(), OperationEnd::Done);
            EXPECT_EQ(watcher_.row(*busyRow.eventJournalId())->state, JournalRow::State::Settling);
            watcher_.rowSettled(*busyRow.eventJournalId());
            journal_->removeEvent(busyRow);
            EXPECT_FALSE(watcher_.row(*busyRow.eventJournalId()));
            clock_->advance(2s);
        }
        EXPECT_EQ(dispatcher_.found.back(), std::string(c.laterType) + " /later");
        watcher_.stop();
        dispatcher_.operations.clear();
    }
}

// A deletion of an item inside a folder whose deletion is in the journal too is left to the
// folder's: the service deletes the folder with what it holds, and its settling takes the item's
// rows along, so the folder's goes first and alone, and the item's waits without holding it back
// (a folder removed before its thousands of new files were sent cost a request a file). The item's
// deletion goes itself where the folder's would not delete it at the service: the folder made
// again at its path (its deletion is dropped), its deletion at another place (the folder was
// moved in between, and the service must hear of the item's deletion before the move), or a
// deletion of another folder at the place above (the item never lay in that one).
TEST_F(JournalWatcherTest, ADeletionInsideAFolderDeletedTooIsLeftToTheFolders) {
    const auto folder = [&](const std::shared_ptr<STVDrivenFile>& parent, const std::string& name) {
        return add(parent, name, true);
    };
    const auto removed = [&](const std::vector<std::shared_ptr<STVDrivenFile>>& items) {
        for (const auto& item : items)
            sqlite3("UPDATE file SET name_long = NULL, name_short = NULL WHERE file_id = '" +
                    *item->file_id() + "'");
    };
    struct Rows {
        std::vector<std::string> handed;
        std::vector<std::string> left;
    };
    const struct {
        const char* what;
        std::function<Rows()> journalled;
    } cases[] = {
        {"in a folder deleted too",
         [&] {
             const auto a = folder(root_, "a");
             const auto x = add(a, "x", false, 1);
             removed({a, x});
             const auto item = journalled(kEventTypeDeleted, x, "", "/a/x", 40s);
             return Rows{{journalled(kEventTypeDeleted, a, "", "/a", 30s)}, {item}};
         }},
        {"in a folder in a folder deleted too",
         [&] {
             const auto b = folder(root_, "b");
             const auto s = folder(b, "s");
             const auto x = add(s, "x", false, 1);
             removed({b, s, x});
             const auto item = journalled(kEventTypeDeleted, x, "", "/b/s/x", 40s);
             const auto inner = journalled(kEventTypeDeleted, s, "", "/b/s", 35s);
             return Rows{{journalled(kEventTypeDeleted, b, "", "/b", 30s)}, {item, inner}};
         }},
        {"in a folder made again at its path",
         [&] {
             const auto c = folder(root_, "c");
             const auto x = add(c, "x", false, 1);
             removed({c, x});
             folder(root_, "c");
             const auto item = journalled(kEventTypeDeleted, x, "", "/c/x", 40s);
             journalled(kEventTypeDeleted, c, "", "/c", 30s);
             return Rows{{item}, {}};
         }},
        {"in a folder moved before it was deleted",
         [&] {
             const auto d = folder(root_, "d");
             const auto x = add(d, "x", false, 1);
             removed({d, x});
             const auto item = journalled(kEventTypeDeleted, x, "", "/d/x", 40s);
             const auto move = journalled(kEventTypeRenamed, d, "/d", "/e", 35s);
             journalled(kEventTypeDeleted, d, "", "/e", 30s);
             return Rows{{item, move}, {}};
         }},
        {"below another folder's deletion at the place above",
         [&] {
             const auto f = folder(root_, "f");
             const auto x = add(f, "x", false, 1);
             removed({f, x});
             const auto other = folder(root_, "f");
             removed({other});
             const auto item = journalled(kEventTypeDeleted, x, "", "/f/x", 40s);
             return Rows{{item, journalled(kEventTypeDeleted, other, "", "/f", 30s)}, {}};
         }},
    };
    dispatcher_.room = 10;
    watcher_.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3("DELETE FROM eventjournal");
        dispatcher_.handed.clear();
        const Rows expected = c.journalled();
        watcher_.fireNow();
        clock_->advance(0s);
        EXPECT_EQ(dispatcher_.handed, expected.handed);
        for (const auto& id : expected.left) {
            const auto record = watcher_.row(id);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, JournalRow::State::LeftToFolder) << record->description();
        }
    }
}

// The work of a row on its way may end, be settled and its record go while a pass hands other
// rows over (the dispatcher asks the watcher about rows, which takes in the ends told meanwhile).
// The rows after it in that pass are then held back by nothing that has gone.
TEST_F(JournalWatcherTest, ARowWhoseWorkEndsDuringAPassHoldsNothingBackInIt) {
    auto busy = add(root_, "busy", false, 1);
    auto other = add(root_, "other", false, 1);
    auto later = add(root_, "later", false, 1);
    dispatcher_.room = 1;
    dispatcher_.busyFiles = {*busy->file_id()};
    journal(kEventTypeRenamed, busy, "/y", "/z", 30s);
    watcher_.start();
    clock_->advance(0s);
    ASSERT_EQ(dispatcher_.found, std::vector<std::string>{"Renamed /busy"});
    const auto busyRow = journal_->getEvents()->front();
    journal(kEventTypeChanged, other, "", "/p", 25s);
    journal(kEventTypeCreated, later, "", "/y", 20s);
    dispatcher_.room = 3;
    // The memory of the record gone is soon another's: here at once, a record like it was
    // before its work ended, as a pass that was still holding on to it would read it.
    const JournalRow whileOnItsWay = *watcher_.row(*busyRow.eventJournalId());
    std::unordered_map<std::string, JournalRow> madeAfter;
    dispatcher_.onFound = [&](STVEventWatcher& watcher, const STVEventJournalEntry& event) {
        if (event.fileId() != other->file_id()) return;
        watcher.rowEnded(*busyRow.eventJournalId(), OperationEnd::Done);
        watcher.rowSettled(*busyRow.eventJournalId());
        journal_->removeEvent(busyRow);
        EXPECT_FALSE(watcher.isOnItsWay(event, true));
        madeAfter.emplace(whileOnItsWay.id, whileOnItsWay);
    };
    clock_->advance(2s);

    EXPECT_EQ(dispatcher_.found,
              (std::vector<std::string>{"Renamed /busy", "Changed /other", "Created /later"}));
    EXPECT_FALSE(watcher_.row(*busyRow.eventJournalId()));
}

// The rows on their way come back in a pass's window by id alone. One whose work fails and is
// settled while the pass hands an earlier row over stays in the journal, to be tried again: the
// pass leaves it for the next one, which reads it in full, rather than taking it for a row it
// cannot read.
TEST_F(JournalWatcherTest, ARowOnItsWayWhoseWorkFailsDuringAPassIsTakenAgain) {
    auto busy = add(root_, "busy", false, 1);
    auto other = add(root_, "other", false, 1);
    const auto busyRow = startWithQueuedRow(busy);
    ASSERT_EQ(dispatcher_.found, std::vector<std::string>{"Changed /busy"});
    journal(kEventTypeChanged, other, 35s);
    dispatcher_.room = 2;
    dispatcher_.busyFiles.clear();
    dispatcher_.onFound = [&](STVEventWatcher& watcher, const STVEventJournalEntry& event) {
        if (event.fileId() != other->file_id()) return;
        watcher.rowEnded(*busyRow.eventJournalId(), OperationEnd::Failed);
        watcher.rowSettled(*busyRow.eventJournalId());
        EXPECT_FALSE(watcher.isOnItsWay(busyRow, false));
    };
    const std::string log = testing_support::capturedLog([&] { clock_->advance(2s); });

    EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
    EXPECT_NE(remainingRows().find("/busy"), std::string::npos) << remainingRows();
    dispatcher_.onFound = nullptr;
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found.back(), "Changed /busy");
}

// A row whose operation was cancelled before it ran reports no end: once the operation is gone,
// the row is no longer on its way and is handed over again.
TEST_F(JournalWatcherTest, ARowWhoseOperationWentUnreportedIsTakenAgain) {
    startWithQueuedRow(add(root_, "busy", false, 1));
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found, std::vector<std::string>{"Changed /busy"});
    dispatcher_.operations.clear();
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Changed /busy", "Changed /busy"}));
}

// An upload that waits for a later move of its file (made, then renamed) holds back nothing: the
// move goes, and the upload after it.
TEST_F(JournalWatcherTest, AnUploadWaitingForItsFilesMoveLetsTheMoveGo) {
    auto file = add(root_, "y", false, 1);
    journal(kEventTypeCreated, file, "", "/x", 30s);
    journal(kEventTypeRenamed, file, "/x", "/y", 20s);
    dispatcher_.room = 2;
    watcher_.start();
    clock_->advance(0s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Renamed /y"}));
    journal_->removeEvent(journal_->getEvents()->back());
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Renamed /y", "Created /y"}));
}

TEST_F(JournalWatcherTest, TakesOnlyRowsOlderThanFiveSecondsAndNoMoreThanAsked) {
    auto a = add(root_, "a.txt", false, 1);
    auto b = add(root_, "b.txt", false, 1);
    auto c = add(root_, "c.txt", false, 1);
    journal(kEventTypeChanged, a, 7s);
    journal(kEventTypeChanged, b, 6s);
    journal(kEventTypeChanged, c, 0s);
    dispatcher_.room = 1;
    // As the dispatcher's work would, once a row has been handed over.
    auto settleFirst = [&] { journal_->removeEvent(journal_->getEvents()->front()); };

    watcher_.start();
    clock_->advance(0s);
    settleFirst();
    clock_->advance(2s);
    settleFirst();
    clock_->advance(2s);  // the pass at 4 s: c is 4 s old
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Changed /a.txt", "Changed /b.txt"}));
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found,
              (std::vector<std::string>{"Changed /a.txt", "Changed /b.txt", "Changed /c.txt"}));
    // The pass for c comes once it has rested, not at the next poll.
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 2, 4, 5}));
}

// Rows are dated by the wall clock and aged on the steady clock. Put back (a clock that was ahead,
// set right), the wall clock holds none of the rows written before: they are due at once, and go
// ahead of the rows written after the step, which rest their 5 s (a change in a folder after its
// move waits for the move, and so does not wait for the clock either); one INFO line tells of it.
// Put forward, it hands out no row before it has rested.
TEST_F(JournalWatcherTest, AStepOfTheWallClockEitherWayChangesNoRowsAge) {
    using Found = std::vector<std::string>;
    const struct {
        const char* what;
        std::chrono::hours step;
        Found atTheStep;  // a is 20 s old, the move of P 1 s
        Found fourSecondsLater;
        Found fiveSecondsLater;  // and the change in P, made after the step, has rested
    } cases[] = {
        {"put back two hours",
         -2h,
         {"Changed /a.txt", "Renamed /P"},
         {"Changed /a.txt", "Renamed /P"},
         {"Changed /a.txt", "Renamed /P", "Changed /P/x.txt"}},
        {"put back a year",
         -24h * 365,
         {"Changed /a.txt", "Renamed /P"},
         {"Changed /a.txt", "Renamed /P"},
         {"Changed /a.txt", "Renamed /P", "Changed /P/x.txt"}},
        {"put forward two hours",
         2h,
         {"Changed /a.txt"},
         {"Changed /a.txt", "Renamed /P"},
         {"Changed /a.txt", "Renamed /P", "Changed /P/x.txt"}},
    };
    auto a = add(root_, "a.txt", false, 1);
    auto folder = add(root_, "P", true);
    auto x = add(folder, "x.txt", false, 1);
    dispatcher_.busyFiles = {*a->file_id(), *folder->file_id(), *x->file_id()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3("DELETE FROM eventjournal");
        dispatcher_.found.clear();
        dispatcher_.room = 0;
        watcher_.start();
        journal(kEventTypeChanged, a, 0s);
        clock_->advance(19s);
        journal(kEventTypeRenamed, folder, "/P", "/Q", 0s);
        clock_->advance(1s);
        clock_->setDate(clock_->date() + c.step);
        const std::string log = testing_support::capturedLog([&] {
            journal(kEventTypeChanged, x, "", "/Q/x.txt", 0s);
            dispatcher_.room = 3;
            watcher_.fireNow();
            clock_->advance(0s);
        });
        EXPECT_EQ(dispatcher_.found, c.atTheStep);
        EXPECT_EQ(testing_support::occurrences(log, "[INFO] The clock went back: 2 changes"),
                  c.step < 0h ? 1u : 0u)
            << log;
        settleQueued();
        clock_->advance(4500ms);
        EXPECT_EQ(dispatcher_.found, c.fourSecondsLater);
        settleQueued();
        clock_->advance(1s);
        EXPECT_EQ(dispatcher_.found, c.fiveSecondsLater);
        settleQueued();
        EXPECT_EQ(remainingRows(), "");
        watcher_.stop();
    }
}

// The clock put back while the agent was stopped: the journal holds rows dated ahead of the new
// clock. They are dated back before the first row the new run writes, keep their order ahead of
// it, and go once they have rested.
TEST_F(JournalWatcherTest, RowsDatedAheadByAClockPutBackWhileTheAgentWasStoppedGoInTheirOrder) {
    auto a = add(root_, "a.txt", false, 1);
    auto folder = add(root_, "P", true);
    auto x = add(folder, "x.txt", false, 1);
    {
        // The last run's, two hours ahead.
        auto lastRun = STVDeviceDatabaseConnection::create(path_, nullptr);
        ASSERT_TRUE(lastRun);
        auto* lastJournal = lastRun->eventJournalHandler();
        lastJournal->setClock(clock_);
        const struct {
            const char* type;
            std::shared_ptr<STVDrivenFile> file;
            const char* from;
            const char* to;
            std::chrono::seconds ahead;
        } rows[] = {{kEventTypeChanged, a, "", "/a.txt", 2h},
                    {kEventTypeRenamed, folder, "/P", "/Q", 2h + 1s}};
        for (const auto& row : rows) {
            STVEventJournalEntry entry;
            entry.setEventType(row.type);
            entry.setEventDate(now() + row.ahead);
            entry.setFileId(row.file->file_id());
            entry.setPath(row.to);
            if (*row.from) entry.setOriginalPath(std::string(row.from));
            ASSERT_TRUE(lastJournal->addEventJournalEntry(entry));
        }
    }
    const std::string log =
        testing_support::capturedLog([&] { journal(kEventTypeChanged, x, "", "/Q/x.txt", 0s); });
    EXPECT_EQ(testing_support::occurrences(log, "[INFO] The clock went back: 2 changes"), 1u)
        << log;
    EXPECT_EQ(remainingRows(), "Changed|/a.txt\nRenamed|/Q\nChanged|/Q/x.txt");
    dispatcher_.room = 3;
    dispatcher_.busyFiles = {*a->file_id(), *folder->file_id(), *x->file_id()};
    watcher_.start();
    clock_->advance(5500ms);
    EXPECT_EQ(dispatcher_.found, (std::vector<std::string>{"Changed /a.txt", "Renamed /P"}));
    settleQueued();
    clock_->advance(2s);
    EXPECT_EQ(dispatcher_.found,
              (std::vector<std::string>{"Changed /a.txt", "Renamed /P", "Changed /P/x.txt"}));
}

// A row written while the watcher waits its longest is taken once it has rested, not at the
// next poll: the work sets the pace, the poll is the fallback.
TEST_F(JournalWatcherTest, ARowWrittenIsTakenOnceItHasRested) {
    auto a = add(root_, "a.txt", false, 1);
    journal_->setRowWritten([this](SQLiteDate date) { watcher_.rowWritten(date); });
    dispatcher_.room = 0;
    watcher_.start();
    clock_->advance(10500ms);  // busy passes at 0, 4 and 10 s; the next poll is due at 16 s
    dispatcher_.room = 1;
    journal(kEventTypeChanged, a, 0s);
    clock_->advance(5100ms);
    EXPECT_EQ(dispatcher_.found, std::vector<std::string>{"Changed /a.txt"});
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 4, 10, 15}));
    journal_->setRowWritten(nullptr);
}

TEST_F(JournalWatcherTest, BusyPassesLengthenTheWaitAndFiringShortensIt) {
    dispatcher_.room = 0;
    watcher_.start();
    clock_->advance(16s);
    // Waits of 4, 6 and 6 s after busy passes.
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 4, 10, 16}));

    clock_->advance(3s);
    watcher_.fireNow();
    clock_->advance(0s);  // at once: the pass at 19 s, busy again, so the next wait is 4 s
    clock_->advance(4s);
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 4, 10, 16, 19, 23}));

    // Room but no rows: the wait stays where the last firing left it.
    dispatcher_.room = 1;
    watcher_.fireNow();
    clock_->advance(4s);
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 4, 10, 16, 19, 23, 23, 25, 27}));
}

TEST_F(JournalWatcherTest, AHoldKeepsEveryPassBackUntilItEnds) {
    dispatcher_.room = 1;
    watcher_.start();
    clock_->advance(1s);  // the pass at 0 s; the next is due at 2 s
    watcher_.fireAfter(2s);
    clock_->advance(4s);
    EXPECT_EQ(passSeconds(), (std::vector<long>{0, 3, 5}));
}

TEST_F(JournalWatcherTest, OnItsOwnThreadPassesRunAwayFromTheCallerAndEndWithStop) {
    STVEventWatcher watcher;
    RecordingDispatcher dispatcher(*clock_);
    dispatcher.room = 0;
    watcher.setDelegate(&dispatcher);
    watcher.start();
    ASSERT_TRUE(testsupport::eventually([&] { return dispatcher.passCount() >= 1; }));
    watcher.stop();
    const auto passes = dispatcher.passCount();
    EXPECT_FALSE(watcher.isStarted());
    {
        std::lock_guard lock(dispatcher.mutex_);
        EXPECT_NE(dispatcher.passThreads.front(), platform::Thread::current());
        EXPECT_TRUE(dispatcher.passThreads.front()->isFinished());
    }
    // The wait survives a restart; a new thread runs the first pass at once.
    EXPECT_GE(watcher.localAwaitTime(), 4u);
    watcher.start();
    ASSERT_TRUE(testsupport::eventually([&] { return dispatcher.passCount() > passes; }));
    watcher.stop();
}

TEST(JournalWatcherWaitTest, ClampKeepsValuesInsideTheBounds) {
    EXPECT_EQ(STVWatcher::clamp(1, 2, 6), 2u);
    EXPECT_EQ(STVWatcher::clamp(4, 2, 6), 4u);
    EXPECT_EQ(STVWatcher::clamp(6, 2, 6), 6u);
    EXPECT_EQ(STVWatcher::clamp(8, 2, 6), 6u);
}

}  // namespace
