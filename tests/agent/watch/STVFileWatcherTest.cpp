#include "agent/watch/STVFileWatcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/database/ConfirmedSequence.h"
#include "agent/database/DatabaseTestSupport.h"
#include "agent/database/STVEventJournalEntry.h"
#include "agent/database/STVFileUpdateInformationSource.h"
#include "agent/watch/STVAppleFSEventCollector.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/watch/STVDeviceConfigurator.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/watch/STVProgressiveDirectoryScanner.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMacOSXBase.h"
#include "agent/watch/WatchedVolumeFixture.h"
#include "agent/workers/STVActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/DBFormat.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using watch_fixture::treeNode;

namespace {

constexpr const char* kUnscannedFolders =
    "SELECT count(*) FROM file WHERE is_folder = 1 AND name_long IS NOT NULL AND scanned IS NULL";

// A device's file watcher, configurator and event generator on one connection, as the device's
// backup manager wires them.
class FileWatcherTest : public watch_fixture::WatchedVolumeTest {
  protected:
    void SetUp() override { open(false, false); }

    void wire() {
        watcher_ = STVFileWatcher::create(connection_.get(), {10, 7});
        ASSERT_TRUE(watcher_);
        generator_.setDataBaseConnection(connection_.get());
        configurator_.setDatabaseConnection(connection_.get());
        configurator_.setDeviceEntry(device_);
        configurator_.setDelegate(watcher_.get());
        configurator_.setFileWatcher(watcher_.get());
        configurator_.setEventGenerator(&generator_);
        watcher_->setEventGenerator(&generator_);
        watcher_->setDeviceConfigurator(&configurator_);
    }

    // On threads: the file-watcher thread in both modes, and the stream's two.
    void startThreads() {
        for (auto& thread : threads_) thread->start();
        const auto container = threads_[0]->threadContainer();
        configurator_.setThreadContainer(container);
        configurator_.setRunLoopMode(std::string(kActiveModeConfigurator));
        generator_.setThreadContainer(container);
        generator_.setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        watcher_->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        watcher_->setThreadContainer(container);
        watcher_->setFsEventQueueThreadContainer(threads_[1]->threadContainer());
        watcher_->setFsEventCollectorThreadContainer(threads_[2]->threadContainer());
    }
    // As the device's backup manager does: the threads end before the watcher goes, so that
    // no call queued for it (by plain pointer) runs after it.
    void TearDown() override {
        for (auto& thread : threads_) thread->stop();
        watcher_.reset();
    }

    // The event queue's time moves only when the test moves it: each call of the answer moves
    // it past the hold of what waits, and has the queue hand that on.
    std::function<void()> eventQueueInTestTime() {
        auto& collector = *watcher_->monitor().appleFSEventWatcher()->eventCollector();
        const auto clock = std::make_shared<platform::ManualScheduler>();
        collector.eventQueue()->setScheduler(clock);
        return [clock, &collector] {
            clock->advance(1s);
            collector.requestNewEvents();
            std::this_thread::sleep_for(10ms);
        };
    }

    // Wired, on threads, with "/sel" selected and scanned.
    bool watchSel() {
        wire();
        startThreads();
        configurator_.updateFolderTree(tree({"/sel"}));
        return waitForSql(kUnscannedFolders, "0");
    }

    STVFolderTree::Node tree(const std::vector<std::string>& selected,
                             const std::vector<std::string>& excluded = {}) {
        std::vector<STVFolderTree::Node> nodes;
        for (const auto& folder : selected) nodes.push_back(treeNode(at(folder), 0, true, false));
        for (const auto& folder : excluded) nodes.push_back(treeNode(at(folder), 0, false, true));
        return treeNode(volume_, 2, false, false, nodes);
    }
    bool waitForSql(const std::string& sql, const std::string& expected) {
        return testsupport::eventually([&] { return sqlite3(sql) == expected; });
    }

    // A scan's file rows and their journal rows are written apart: a test that empties the
    // journal after the scan waits for both, or a late journal row of the scan is left over.
    bool waitForScannedFiles(const std::string& count) {
        return waitForSql("SELECT count(*) FROM file WHERE is_folder = 0", count) &&
               waitForSql("SELECT count(*) FROM eventjournal WHERE event_type = 'Scanned'", count);
    }

    // For a configurator on a connection of its own, as in the agent.
    std::unique_ptr<STVDeviceDatabaseConnection> configuratorConnection_;
    STVFileEventGenerator generator_;
    STVDeviceConfigurator configurator_;
    std::unique_ptr<STVFileWatcher> watcher_;
    std::vector<std::shared_ptr<STVActiveThreadManager>> threads_{
        std::make_shared<STVActiveThreadManager>(), std::make_shared<STVActiveThreadManager>(),
        std::make_shared<STVActiveThreadManager>()};
};

TEST_F(FileWatcherTest, AFolderTreeIsAppliedScannedAndWithdrawn) {
    run("mkdir -p sel/sub sel/ex other && echo 1 > sel/f1 && echo 22 > sel/sub/f2 && "
        "touch sel/ex/f3 other/o");
    wire();
    startThreads();
    configurator_.updateFolderTree(tree({"/sel"}, {"/sel/ex"}));
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr ORDER BY root_folder"),
              "/sel|0\n/sel/ex|1");
    // The root row and the selected folder's row; nothing for the excluded folder.
    EXPECT_EQ(sqlite3("SELECT file_id, quote(parent_id), name_long, name_short, size, "
                      "modify_date, is_folder FROM file WHERE parent_id IS NULL"),
              std::string(kNilFileID) + "|NULL|||1|" + DBFormat::dbFormat(SQLiteDate{}) + "|1");

    // The scanner walks every selected folder: every file a row and a "Scanned" row.
    ASSERT_TRUE(waitForSql("SELECT count(*) FROM eventjournal", "2"));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    EXPECT_EQ(sqlite3("SELECT e.event_type, e.path, f.size FROM eventjournal e JOIN file f USING "
                      "(file_id) ORDER BY e.path"),
              "Scanned|/sel/f1|2\nScanned|/sel/sub/f2|3");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file"), "5");  // root, sel, f1, sub, f2

    // Withdrawn: every file and folder is marked deleted and journalled, an uploaded file (f1)
    // as well as one whose upload is still to come (f2): the service may hold an earlier copy.
    sqlite3("UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000' WHERE name_long = 'f1'");
    configurator_.updateFolderTree(tree({"/other"}));
    ASSERT_TRUE(waitForSql("SELECT count(*) FROM eventjournal WHERE event_type = 'Deleted'", "4"));
    EXPECT_EQ(sqlite3("SELECT path FROM eventjournal WHERE event_type = 'Deleted' ORDER BY path"),
              "/sel\n/sel/f1\n/sel/sub\n/sel/sub/f2");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long IS NULL"), "4");
    EXPECT_FALSE(configurator_.isConfiguring());

    // Nothing selected any more: what was selected goes, the volume's root row stays (a deletion
    // of "/" would ask the service to drop the whole device).
    configurator_.updateFolderTree(tree({}));
    ASSERT_TRUE(waitForSql("SELECT event_type FROM eventjournal WHERE path = '/other'", "Deleted"));
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal WHERE path = '/'"), "0");
    EXPECT_EQ(sqlite3("SELECT name_long IS NOT NULL FROM file WHERE parent_id IS NULL"), "1");
}

TEST_F(FileWatcherTest, ChangesOnDiskBecomeJournalRowsInTheirOrder) {
    run("mkdir sel");
    ASSERT_TRUE(watchSel());
    const std::string journal =
        "SELECT event_type, path, original_path, retry_count FROM eventjournal ORDER BY rowid";
    run("echo x > sel/a");
    ASSERT_TRUE(waitForSql(journal, "Created|/sel/a||0"));
    run("mv sel/a sel/b");
    ASSERT_TRUE(waitForSql(journal, "Created|/sel/a||0\nRenamed|/sel/b|/sel/a|0"));
    run("rm sel/b");
    ASSERT_TRUE(
        waitForSql(journal, "Created|/sel/a||0\nRenamed|/sel/b|/sel/a|0\nDeleted|/sel/b||0"));
}

TEST_F(FileWatcherTest, AFileCopiedInWithItsFolderIsJournalledOnce) {
    run("mkdir sel src src/d && echo x > src/d/a");
    wire();
    startThreads();
    configurator_.updateFolderTree(tree({"/sel"}));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    // The folder's scan stores the file before the notice of its creation is handled.
    run("cp -r src/d sel/d");
    ASSERT_TRUE(
        waitForSql("SELECT event_type FROM eventjournal WHERE path = '/sel/d/a'", "Scanned"));
    // Notices are handled in their order: once a later file's row is there, the copy's are done.
    run("echo y > sel/later");
    ASSERT_TRUE(waitForSql("SELECT count(*) FROM eventjournal WHERE path = '/sel/later'", "1"));
    EXPECT_EQ(sqlite3("SELECT event_type FROM eventjournal WHERE path = '/sel/d/a'"), "Scanned");
    // Changed after its scan, it is journalled again.
    run("echo more >> sel/d/a");
    EXPECT_TRUE(
        waitForSql("SELECT event_type FROM eventjournal WHERE path = '/sel/d/a' ORDER BY rowid",
                   "Scanned\nChanged"));
}

// A change made as soon as the scanner has listed a newly selected folder is journalled, even
// when the collector's thread is slow to set up the watches: the collector's thread is held
// until the change is made (or for a second, for a start that waits for that thread).
TEST_F(FileWatcherTest, AChangeRightAfterTheFirstListingIsJournalled) {
    run("mkdir sel out && echo x > out/a");
    wire();
    startThreads();
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    const auto hold = std::make_shared<Hold>();
    threads_[2]->threadContainer()->runLoop()->perform(
        [hold] {
            std::unique_lock lock(hold->mutex);
            hold->changed.wait_for(lock, 1s, [&] { return hold->released; });
        },
        platform::RunLoop::kDefaultMode);
    configurator_.updateFolderTree(tree({"/sel"}));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    run("mv out/a sel/a");
    hold->release();
    EXPECT_TRUE(waitForSql("SELECT event_type, path FROM eventjournal", "Created|/sel/a"));
}

// With every watch taken (here the stream's own limit of two), what changes in the folders left
// without one is found by comparing them with their rows again, for as long as they stay so.
TEST_F(FileWatcherTest, FoldersLeftWithoutAWatchAreComparedWithTheirRowsWhileTheyStaySo) {
    run("mkdir -p sel/a sel/b");
    wire();
    watcher_->monitor().appleFSEventWatcher()->eventCollector()->setWatchLimits(2, 200ms);
    startThreads();
    configurator_.updateFolderTree(tree({"/sel"}));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    for (const char* round : {"1", "2"}) {
        SCOPED_TRACE(round);
        run(std::string("echo new > sel/a/new") + round + " && echo new > sel/b/new" + round);
        EXPECT_TRUE(waitForSql("SELECT count(*) FROM eventjournal WHERE path IN ('/sel/a/new" +
                                   std::string(round) + "', '/sel/b/new" + round + "')",
                               "2"));
    }
}

// A burst of changes while the file watcher's thread is busy: no more events wait for it than
// the limit (here 100) and what one read of the kernel's queue brings, and once the thread is free
// every file is journalled. The event queue's time moves only when the test moves it.
TEST_F(FileWatcherTest, ABurstWaitsForABusyFileWatcherWithinTheLimitAndEveryFileIsJournalled) {
    run("mkdir sel");
    wire();
    auto& collector = *watcher_->monitor().appleFSEventWatcher()->eventCollector();
    collector.setMostWaitingEvents(100);
    startThreads();
    const auto holdsPassed = eventQueueInTestTime();
    configurator_.updateFolderTree(tree({"/sel"}));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    const auto fileWatcherLoop = threads_[0]->threadContainer()->runLoop();
    const auto busy = std::make_shared<testsupport::Flag>();
    fileWatcherLoop->perform([busy] { busy->wait(); }, platform::RunLoop::kCommonModes);
    run("for i in $(seq 1 1000); do : > sel/f$i; done");
    std::size_t mostWaiting = 0;
    std::size_t mostQueued = 0;
    for (int turn = 0; turn < 100; ++turn) {
        holdsPassed();
        mostWaiting = std::max(mostWaiting, collector.waitingEvents());
        mostQueued = std::max(mostQueued, fileWatcherLoop->pendingPerforms());
    }
    busy->raise();
    EXPECT_GE(mostWaiting, 100u);
    EXPECT_LE(mostWaiting, 200u);
    // At most a queued call for each event, and one more for each batch.
    EXPECT_LE(mostQueued, 400u);
    EXPECT_TRUE(testsupport::eventually([&] {
        holdsPassed();
        return sqlite3("SELECT count(DISTINCT path) FROM eventjournal WHERE path LIKE '/sel/f%'") ==
               "1000";
    }));
}

// Notices that waited for the file watcher's thread are stored in runs, one commit each, in
// their order. A change the journal refuses (a trigger here) leaves the others of its run
// stored; a selected folder moved amid them is followed, the configurator writing its rules
// through a connection of its own between two runs.
TEST_F(FileWatcherTest, NoticesThatWaitedAreStoredInRunsOfOneCommitInTheirOrder) {
    run("mkdir a b");
    wire();
    configuratorConnection_ = STVDeviceDatabaseConnection::create(databasePath_, nullptr);
    configurator_.setDatabaseConnection(configuratorConnection_.get());
    auto& collector = *watcher_->monitor().appleFSEventWatcher()->eventCollector();
    startThreads();
    const auto holdsPassed = eventQueueInTestTime();
    configurator_.updateFolderTree(tree({"/a", "/b"}));
    ASSERT_TRUE(waitForSql(kUnscannedFolders, "0"));
    sqlite3(
        "CREATE TRIGGER refused BEFORE INSERT ON eventjournal WHEN NEW.path = '/a/f150' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");

    const auto busy = std::make_shared<testsupport::Flag>();
    threads_[0]->threadContainer()->runLoop()->perform([busy] { busy->wait(); },
                                                       platform::RunLoop::kCommonModes);
    run("for i in $(seq 100 249); do : > a/f$i; done && mv b b2 && "
        "for i in $(seq 250 399); do : > a/f$i; done");
    // Every notice waits for the thread: one for each file, two for the move.
    ASSERT_TRUE(testsupport::eventually([&] {
        holdsPassed();
        return collector.waitingEvents() >= 302;
    }));
    for (int turn = 0; turn < 20; ++turn) holdsPassed();
    const auto commitsBefore = database_testing::committedWrites(databasePath_);
    bool stored = false;
    testing_support::capturedLog([&] {
        busy->raise();
        stored =
            waitForSql("SELECT count(*) FROM file WHERE name_long LIKE 'f%'", "300") &&
            waitForSql("SELECT count(*) FROM eventjournal WHERE event_type = 'Created'", "299");
    });
    ASSERT_TRUE(stored);
    // One commit a notice before.
    EXPECT_LT(database_testing::committedWrites(databasePath_) - commitsBefore, 30);
    std::string created;
    for (int i = 100; i < 400; ++i)
        if (i != 150) created += "/a/f" + std::to_string(i) + (i < 399 ? "\n" : "");
    EXPECT_EQ(sqlite3("SELECT path FROM eventjournal WHERE event_type = 'Created' ORDER BY rowid"),
              created);
    EXPECT_EQ(sqlite3("SELECT root_folder FROM fscr ORDER BY 1"), "/a\n/b2");
    EXPECT_EQ(sqlite3("SELECT path, original_path FROM eventjournal WHERE event_type = 'Renamed'"),
              "/b2|/b");
}

// What is made inside a folder whose name cannot travel gets no row, so no journal row: it
// neither fails the batch it comes in nor counts as a failed journal.
TEST_F(FileWatcherTest, WhatIsMadeInAFolderWhoseNameCannotTravelHoldsNoOtherChangeUp) {
    run("mkdir sel");
    ASSERT_TRUE(watchSel());
    const auto log = testing_support::capturedLog([&] {
        run("mkdir \"$(printf 'sel/bad\\377')\" && touch \"$(printf 'sel/bad\\377')/inside\" "
            "sel/good");
        EXPECT_TRUE(waitForSql("SELECT event_type, path FROM eventjournal", "Created|/sel/good"));
    });
    EXPECT_EQ(testing_support::occurrences(log, "could not be written to the event journal"), 0u)
        << log;
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long = 'inside'"), "0");
}

// Moved to a name that cannot travel, or into a folder of such a name: the item leaves what the
// service can hold, as if deleted, instead of a move the service could never be sent.
TEST_F(FileWatcherTest, AnItemMovedWhereNoNameCanTravelIsDeleted) {
    run("mkdir -p sel/dir \"$(printf 'sel/bad\\377')\" && touch sel/file sel/dir/inner sel/into");
    ASSERT_TRUE(watchSel());
    ASSERT_TRUE(waitForScannedFiles("3"));
    sqlite3("DELETE FROM eventjournal");
    run("mv sel/file \"$(printf 'sel/file\\377')\" && mv sel/dir \"$(printf 'sel/dir\\377')\" && "
        "mv sel/into \"$(printf 'sel/bad\\377')/into\"");
    EXPECT_TRUE(waitForSql("SELECT event_type, path FROM eventjournal ORDER BY path",
                           "Deleted|/sel/dir\nDeleted|/sel/dir/inner\nDeleted|/sel/file\n"
                           "Deleted|/sel/into"))
        << sqlite3("SELECT event_type, path, original_path FROM eventjournal");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long IS NOT NULL AND is_folder = 0"),
              "0")
        << sqlite3("SELECT name_long FROM file WHERE is_folder = 0");
}

// The file manager's badges follow the backup's news: a moved item and the items the backup
// lets go of are told once the table holds the change, so that a reader who hears of them (on a
// connection of its own) finds the change there.
TEST_F(FileWatcherTest, MovedAndWithdrawnItemsAreToldOnceTheTableHoldsThem) {
    run("mkdir -p sel/ex && echo x > sel/a && touch sel/ex/f");
    // Held by the feed, which the watcher's thread may call until the fixture stops it.
    struct Heard {
        std::mutex lock;
        std::vector<std::string> entries;  // "path|rows of its name the reader found then"
        std::atomic<bool> listening{false};
    };
    auto heard = std::make_shared<Heard>();
    generator_.setChangedPathsFeed([this, heard](std::vector<std::string> paths) {
        if (!heard->listening) return;
        for (const auto& path : paths) {
            const std::string name = path.substr(path.rfind('/') + 1);
            const std::string rows =
                sqlite3("SELECT count(*) FROM file WHERE name_long = '" + name + "'");
            std::lock_guard guard(heard->lock);
            heard->entries.push_back(path + "|" + rows);
        }
    });
    ASSERT_TRUE(watchSel());
    heard->listening = true;
    const auto told = [&](const std::vector<std::string>& expected) {
        return testsupport::eventually([&] {
            std::lock_guard guard(heard->lock);
            for (const auto& entry : expected)
                if (std::find(heard->entries.begin(), heard->entries.end(), entry) ==
                    heard->entries.end())
                    return false;
            return true;
        });
    };
    const auto all = [&] {
        std::lock_guard guard(heard->lock);
        std::string text;
        for (const auto& entry : heard->entries) text += entry + "\n";
        return text;
    };

    run("mv sel/a sel/b");
    EXPECT_TRUE(told({at("/sel/b") + "|1"})) << all();
    configurator_.updateFolderTree(tree({"/sel"}, {"/sel/ex"}));
    EXPECT_TRUE(told({at("/sel/ex") + "|0", at("/sel/ex/f") + "|0"})) << all();
    // The news comes while the new selection is being applied: the watcher watches again after.
    run("echo y > sel/late");
    EXPECT_TRUE(waitForSql("SELECT count(*) FROM eventjournal WHERE path = '/sel/late'", "1"));
}

// A tree removed from the bottom up: each item's deletion is journalled once, under its own
// path, not again with every folder above it.
TEST_F(FileWatcherTest, ATreeRemovedFileByFileJournalsEachDeletionOnce) {
    run("mkdir -p sel/a/b && touch sel/a/b/f sel/a/g");
    ASSERT_TRUE(watchSel());
    ASSERT_TRUE(waitForScannedFiles("2"));
    sqlite3("DELETE FROM eventjournal");
    run("rm sel/a/b/f && sleep 0.3 && rmdir sel/a/b && sleep 0.3 && rm sel/a/g && sleep 0.3 && "
        "rmdir sel/a");
    EXPECT_TRUE(waitForSql("SELECT path FROM eventjournal ORDER BY path",
                           "/sel/a\n/sel/a/b\n/sel/a/b/f\n/sel/a/g"))
        << sqlite3("SELECT event_type, path, file_id FROM eventjournal ORDER BY event_date");
}

// Forwards the scanner's reports to the watcher and keeps the sizes of the addition slices.
class SliceRecorder : public IProgressiveDirectoryScannerDelegate {
  public:
    explicit SliceRecorder(STVFileWatcher& watcher) : watcher_(watcher) {}
    void didScanContentsOfFolder(Scanner* scanner, const File& folder) override {
        watcher_.didScanContentsOfFolder(scanner, folder);
    }
    void didDetectAdditionOfMultipleFiles(Scanner* scanner, const Files& files) override {
        slices.push_back(files.size());
        watcher_.didDetectAdditionOfMultipleFiles(scanner, files);
    }
    void didDetectModificationOfMultipleFiles(Scanner* scanner, const Files& files) override {
        watcher_.didDetectModificationOfMultipleFiles(scanner, files);
    }
    void didDetectDeletionOfMultipleFiles(Scanner* scanner, const Files& files) override {
        watcher_.didDetectDeletionOfMultipleFiles(scanner, files);
    }
    std::vector<std::size_t> slices;

  private:
    STVFileWatcher& watcher_;
};

class ScannerTest : public FileWatcherTest {
  protected:
    void SetUp() override {
        FileWatcherTest::SetUp();
        connection_->fileHandler()->setClock(clock_);
        generator_.setClock(clock_);
        wire();
        watcher_->scanner().setScheduler(clock_);
    }
    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>();
};

TEST_F(ScannerTest, ReportsInSlicesOfFiveThousandAndLeavesNoFolderUnscanned) {
    run("mkdir -p sel/big && cd sel/big && seq -f 'f%05g' 1 12001 | xargs touch");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    SliceRecorder recorder(*watcher_);
    watcher_->scanner().setDelegate(&recorder);
    watcher_->scanner().activate();
    clock_->advance(0s);
    EXPECT_EQ(recorder.slices, (std::vector<std::size_t>{1, 5000, 5000, 2001}));
    EXPECT_EQ(sqlite3(kUnscannedFolders), "0");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal WHERE event_type = 'Scanned'"), "12001");
}

// Folders of a few files each are reported together, so that their rows cost a few durable
// commits rather than a few for each folder; a folder outside the selection is only stamped.
TEST_F(ScannerTest, SmallFoldersAreReportedTogether) {
    run("mkdir -p sel/a sel/b sel/c other && touch sel/a/1 sel/a/2 sel/b/1 sel/c/1 sel/c/2 "
        "other/1");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    SliceRecorder recorder(*watcher_);
    watcher_->scanner().setDelegate(&recorder);
    watcher_->scanner().activate();
    clock_->advance(0s);
    EXPECT_EQ(recorder.slices, (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(sqlite3(kUnscannedFolders), "0");
    EXPECT_EQ(sqlite3("SELECT path FROM eventjournal ORDER BY path"),
              "/sel/a/1\n/sel/a/2\n/sel/b/1\n/sel/c/1\n/sel/c/2");
}

// While folders are due the scanning connection keeps a larger page cache, so that a pass's
// inserts do not spill from it; it is handed back once none is due, as an idle agent keeps little.
TEST_F(ScannerTest, AScanWidensItsPageCacheAndHandsItBackWhenDone) {
    run("mkdir -p sel/a sel/b && touch sel/a/1 sel/b/1");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    // Read anew each time: the answer is fixed when the statement is prepared.
    const auto pageCache = [&] {
        std::int64_t size = 0;
        sqlite3_exec(
            connection_->databaseHandler()->database()->sqliteHandle(), "PRAGMA cache_size",
            [](void* out, int, char** values, char**) {
                *static_cast<std::int64_t*>(out) = std::stoll(values[0]);
                return 0;
            },
            &size, nullptr);
        return size;
    };
    struct Recorder : SliceRecorder {
        using SliceRecorder::SliceRecorder;
        void didDetectAdditionOfMultipleFiles(Scanner* scanner, const Files& files) override {
            duringPass.push_back(pageCache());
            SliceRecorder::didDetectAdditionOfMultipleFiles(scanner, files);
        }
        std::function<std::int64_t()> pageCache;
        std::vector<std::int64_t> duringPass;
    } recorder(*watcher_);
    recorder.pageCache = pageCache;
    watcher_->scanner().setDelegate(&recorder);
    const std::int64_t usual = pageCache();
    watcher_->scanner().activate();
    clock_->advance(0s);
    ASSERT_FALSE(recorder.duringPass.empty());
    for (const auto size : recorder.duringPass)
        EXPECT_EQ(size, -STVProgressiveDirectoryScanner::kScanningPageCacheKiB);
    EXPECT_EQ(pageCache(), usual);
    EXPECT_EQ(sqlite3(kUnscannedFolders), "0");
}

// A file whose name cannot travel gets no row and so no journal row: the rest of its batch,
// additions and deletions alike, is journalled, and nothing counts as a failed journal.
TEST_F(ScannerTest, ANameThatCannotTravelHoldsNoOtherChangeUp) {
    run("mkdir -p sel && touch sel/kept sel/gone");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/gone"});
    sqlite3(
        "UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000' WHERE name_long = "
        "'gone'");
    run("rm sel/gone && touch sel/new \"$(printf 'sel/bad\\377')\"");
    SliceRecorder recorder(*watcher_);
    watcher_->scanner().setDelegate(&recorder);
    const auto log = testing_support::capturedLog([&] {
        watcher_->scanner().activate();
        clock_->advance(0s);
    });
    EXPECT_EQ(sqlite3("SELECT event_type, path FROM eventjournal ORDER BY path"),
              "Deleted|/sel/gone\nScanned|/sel/kept\nScanned|/sel/new");
    EXPECT_EQ(testing_support::occurrences(log, "could not be written to the event journal"), 0u)
        << log;
}

// The user is told of each item left out for its name, by its whole path: the same name in a
// second folder gets a line of its own, and a scan that meets them again adds none.
TEST_F(ScannerTest, ANameThatCannotTravelIsLoggedOnceForEachPath) {
    run("mkdir -p sel/one sel/two && touch \"$(printf 'sel/one/odd\\376')\" "
        "\"$(printf 'sel/two/odd\\376')\"");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    const auto log = testing_support::capturedLog([&] {
        watcher_->scanner().activate();
        clock_->advance(0s);
        clock_->advance(0s);
        connection_->fileHandler()->resetScannedStatusForAllFiles();
        watcher_->scanner().handleUpdateOfFolderTree();
        clock_->advance(0s);
        clock_->advance(0s);
    });
    EXPECT_EQ(testing_support::occurrences(log, "not valid UTF-8"), 2u) << log;
    for (const char* folder : {"/sel/one", "/sel/two"}) {
        EXPECT_EQ(testing_support::occurrences(log, "not stored: " + at(folder) + "/odd\\xFE"), 1u)
            << log;
    }
}

TEST_F(ScannerTest, WithoutFolderRowsTheTimerNeitherSpinsNorStopsLaterScans) {
    auto& scanner = watcher_->scanner();
    scanner.activate();
    clock_->advance(0s);
    ASSERT_TRUE(scanner.hasRescanTimer());
    EXPECT_EQ(scanner.rescanFireDate() - clock_->now(), 259200s);

    // A folder marked deleted keeps an old scan date that no pass will renew: no spin either.
    run("mkdir sel && touch sel/f");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    sqlite3(
        "UPDATE file SET scanned = '2000-01-01 00:00:00.0000000', name_long = NULL, "
        "name_short = NULL WHERE parent_id IS NOT NULL");
    scanner.handleUpdateOfFolderTree();
    EXPECT_GE(scanner.rescanFireDate() - clock_->now(), 60s);

    // A configuration starts the scans.
    sqlite3("DELETE FROM file WHERE parent_id IS NOT NULL");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    scanner.handleUpdateOfFolderTree();
    clock_->advance(0s);
    EXPECT_EQ(sqlite3("SELECT path FROM eventjournal"), "/sel/f");
}

TEST_F(ScannerTest, AFileThatVanishedBeforeItWasReadIsDeletedNotStoredAsEmpty) {
    run("mkdir sel && echo content > sel/f");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    watcher_->scanner().activate();
    clock_->advance(0s);
    auto row = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/f"));
    ASSERT_TRUE(row);
    row->setFilePath("/sel/f");
    run("rm sel/f");
    watcher_->didDetectModificationOfMultipleFiles(&watcher_->scanner(), {row});
    EXPECT_EQ(sqlite3("SELECT quote(name_long), size FROM file WHERE file_id = '" +
                      *row->file_id() + "'"),
              "NULL|8");
    EXPECT_EQ(sqlite3("SELECT event_type FROM eventjournal ORDER BY rowid"), "Scanned\nDeleted");
}

// Replaced by an item of the other kind while nothing watched: the old row and what lies below
// it are deleted first, and then the new item takes the name.
TEST_F(ScannerTest, AnItemReplacedByOneOfTheOtherKindIsDeletedAndAddedAgain) {
    run("mkdir -p sel/shape && touch sel/shape/inner sel/flat");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    watcher_->scanner().activate();
    clock_->advance(0s);
    ASSERT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long = 'inner'"), "1");
    sqlite3("UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000'");
    sqlite3("DELETE FROM eventjournal");
    run("rm -r sel/shape sel/flat && echo now > sel/shape && mkdir sel/flat && touch sel/flat/in");
    connection_->fileHandler()->resetScannedStatusForAllFiles();
    watcher_->scanner().handleUpdateOfFolderTree();
    clock_->advance(0s);
    clock_->advance(0s);
    EXPECT_EQ(sqlite3("SELECT event_type, path FROM eventjournal ORDER BY event_type, path"),
              "Deleted|/sel/flat\nDeleted|/sel/shape\nDeleted|/sel/shape/inner\n"
              "Scanned|/sel/flat/in\nScanned|/sel/shape");
    EXPECT_EQ(sqlite3("SELECT max(rowid) FROM eventjournal WHERE event_type = 'Deleted'") <
                  sqlite3("SELECT min(rowid) FROM eventjournal WHERE event_type = 'Scanned'"),
              true);
    EXPECT_EQ(sqlite3("SELECT name_long, is_folder FROM file WHERE name_long IN ('shape', 'flat', "
                      "'in', 'inner') ORDER BY name_long"),
              "flat|1\nin|0\nshape|0");
}

TEST_F(FileWatcherTest, RemovingAFolderRowRemovesEverythingBelowIt) {
    run("mkdir -p sel/a/b/c && touch sel/a/f sel/a/b/g sel/a/b/c/h");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/a", "/sel/a/f", "/sel/a/b", "/sel/a/b/g", "/sel/a/b/c", "/sel/a/b/c/h"});
    startThreads();
    generator_.removeFileWithFileId(
        *connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/a"))->file_id());
    generator_.performSelector([] {}, true);
    EXPECT_EQ(sqlite3("SELECT group_concat(name_long) FROM file ORDER BY name_long"), ",sel");
}

}  // namespace

namespace {

TEST_F(ScannerTest, TheConfiguratorKeepsRowsAndRescansWhatIsNoLongerExcluded) {
    run("mkdir -p sel/a/ex");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}, {"/sel/a/ex"}));
    store({"/sel/a"});
    const auto rows = sqlite3("SELECT file_id, name_long FROM file ORDER BY file_id");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}, {"/sel/a/ex"}));
    EXPECT_EQ(sqlite3("SELECT file_id, name_long FROM file ORDER BY file_id"), rows);

    // The folders of the tree are scanned anew after every configuration; the parent of a
    // folder no longer excluded is too.
    sqlite3("UPDATE file SET scanned = '2026-12-01 00:00:00.0000000'");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}, {"/sel/a/ex"}));
    EXPECT_EQ(sqlite3("SELECT name_long FROM file WHERE scanned IS NULL ORDER BY name_long"),
              "\nsel");
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    EXPECT_EQ(sqlite3("SELECT name_long FROM file WHERE scanned IS NULL ORDER BY name_long"),
              "\na\nsel");

    EXPECT_FALSE(configurator_.isConfiguring());
    const auto log = testing_support::capturedLog([&] {
        configurator_.beginConfiguration();
        configurator_.beginConfiguration();
        configurator_.endConfiguration();
        EXPECT_TRUE(configurator_.isConfiguring());
        configurator_.endConfiguration();
    });
    EXPECT_EQ(testing_support::occurrences(
                  log, "More than 1 user retains configuration of the device: 2"),
              1u);
    EXPECT_FALSE(configurator_.isConfiguring());
}

TEST_F(FileWatcherTest, FinishedOperationsReachTheFileTableAndTheJournal) {
    run("mkdir -p sel && touch sel/kept sel/gone");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/kept", "/sel/gone"});
    auto kept = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/kept"));
    auto gone = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/gone"));
    kept->setFilePath("/sel/kept");
    gone->setFilePath("/sel/gone");
    STVFileMovingInformation moved(kept, "/sel/kept2");
    generator_.fileWasMoved(moved);
    generator_.filesWasDeleted({gone});
    const auto entries = connection_->eventJournalHandler()->getEvents();
    ASSERT_TRUE(entries && entries->size() == 2);
    startThreads();
    EXPECT_EQ(generator_.fullPathForFileId(*kept->file_id()), "/sel/kept");

    // Each operation's outcome is one durable commit: the row's update or removal with the
    // removal of its journal row.
    const auto writes = database_testing::committedWrites(databasePath_);
    generator_.eventFinished((*entries)[0], nullptr, "Renamed");
    generator_.eventFinished((*entries)[1], nullptr, "Deleted");
    generator_.performSelector([] {}, true);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "0");
    EXPECT_EQ(sqlite3("SELECT group_concat(name_long) FROM file WHERE is_folder = 0"), "kept");
    EXPECT_EQ(database_testing::committedWrites(databasePath_), writes + 2);

    struct Uploaded : STVFileUpdateInformationSource {
        std::optional<std::string> fileMD5() const override { return "md5"; }
        std::optional<SQLiteDate> fileModificationDate() const override { return SQLiteDate{}; }
        uint64_t fileSize() const override { return 7; }
        std::optional<SQLiteDate> synchronized() const override { return SQLiteDate{}; }
        void setSynchronized(std::optional<SQLiteDate>) override {}
    };
    generator_.fileWasChanged(kept);
    const auto changed = connection_->eventJournalHandler()->getEvents();
    ASSERT_TRUE(changed && changed->size() == 1);
    generator_.eventFinished(changed->front(), std::make_shared<Uploaded>(), "Backup");
    generator_.performSelector([] {}, true);
    EXPECT_EQ(sqlite3("SELECT md5, size FROM file WHERE name_long = 'kept'"), "md5|7");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "0");
    EXPECT_EQ(database_testing::committedWrites(databasePath_), writes + 4);
}

// A disk that lost its last writes (a stick pulled out before its cache reached it, a disk image
// written back) comes back with its older table, which agrees with the disk: what the service
// was told since is found only in the service's listing. The watcher asks for it at a start
// where the table's number is below the record's, and only there.
TEST_F(FileWatcherTest, ATableOlderThanWhatTheServiceConfirmedIsComparedWithItsListing) {
    run("mkdir -p sel/sub sel/kind && echo same > sel/same && echo old > sel/edited && "
        "echo back > sel/sub/back && echo in > sel/kind/in && "
        "touch -d @1600000000 sel/same sel/edited sel/sub/back sel/kind/in");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/same", "/sel/edited", "/sel/sub", "/sel/sub/back", "/sel/kind", "/sel/kind/in"});
    sqlite3(
        "UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000', md5 = 'sent' WHERE "
        "is_folder = 0");
    const std::string records = tmp() + "/Confirmed";
    std::filesystem::create_directories(records);
    std::ofstream(records + "/" + watch_fixture::kDeviceID) << "00000000000000000004\n";
    sqlite3("PRAGMA user_version = 4");
    auto confirmed = std::make_shared<ConfirmedSequence>(*connection_->databaseHandler(),
                                                         watch_fixture::kDeviceID, records);
    watcher_->setConfirmedSequence(confirmed);
    generator_.setConfirmedSequence(confirmed);
    const auto seconds = [](int64_t since1970) {
        return SQLiteDate(std::chrono::seconds(since1970));
    };
    ServiceListing::Items listing = {
        {*VolumePath::parse("/sel/same"), {false, 5, seconds(1600000000)}},
        {*VolumePath::parse("/sel/edited"), {false, 4, seconds(1600000100)}},
        {*VolumePath::parse("/sel/sub"), {true, 0, seconds(1600000000)}},
        {*VolumePath::parse("/sel/new"), {false, 3, seconds(1600000200)}},
        {*VolumePath::parse("/sel/gone"), {true, 0, seconds(1600000200)}},
        {*VolumePath::parse("/sel/gone/inner"), {false, 3, seconds(1600000200)}},
        // A file at the service where the disk has a folder again.
        {*VolumePath::parse("/sel/kind"), {false, 2, seconds(1600000200)}},
    };
    std::atomic<int> asked{0};
    std::vector<VolumePath> folders;
    watcher_->setServiceLister(
        [&](const std::vector<VolumePath>& selected, ServiceListing::Done done) {
            folders = selected;
            ++asked;
            done(listing, std::nullopt);
        });
    startThreads();
    const auto restart = [&] {
        watcher_->stop();
        watcher_->start();
        // The start's own step, and the one it queues.
        for (int step = 0; step < 3; ++step) watcher_->performSelector([] {}, true);
    };

    // Level with the record: nothing is asked of the service.
    restart();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "0");

    // The disk put back to an older state: its number is below the record.
    sqlite3("PRAGMA user_version = 2");
    restart();
    ASSERT_TRUE(waitForSql("SELECT count(*) FROM eventjournal", "6"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(folders, std::vector<VolumePath>{*VolumePath::parse("/sel")});
    // The deletions first, then the files the service lacks or holds otherwise.
    EXPECT_EQ(sqlite3("SELECT event_type, path FROM eventjournal ORDER BY event_date, path"),
              "Deleted|/sel/gone\nDeleted|/sel/kind\nDeleted|/sel/new\nChanged|/sel/edited\n"
              "Changed|/sel/kind/in\nChanged|/sel/sub/back");
    // Sent whole (as a delta over the service's copy): nothing says the service holds them.
    EXPECT_EQ(sqlite3("SELECT name_long, quote(md5), quote(synchronized) IS 'NULL' FROM file "
                      "WHERE is_folder = 0 AND name_long IS NOT NULL ORDER BY name_long"),
              "back|NULL|1\nedited|NULL|1\nin|NULL|1\nsame|'sent'|0");
    EXPECT_EQ(sqlite3("PRAGMA user_version"), "4");
    EXPECT_FALSE(confirmed->behind());

    // Level again: the next start asks nothing.
    restart();
    EXPECT_EQ(asked, 1);
}

}  // namespace

// The agent may end at any moment of a configuration: the stored selection is replaced whole or
// not at all, and one stored without its folder rows is found, to be applied again.
TEST_F(FileWatcherTest, ASelectionIsNeverLostHalfwayAndOneNotAppliedIsFound) {
    run("mkdir -p sel other");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    EXPECT_FALSE(configurator_.selectionNotAppliedYet());

    // The new rules cannot be stored: the old ones stay.
    sqlite3("CREATE TRIGGER fails BEFORE INSERT ON fscr BEGIN SELECT RAISE(ROLLBACK, 'x'); END");
    configurator_.updateFolderTreeInRunLoop(tree({"/other"}));
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr"), "/sel|0");
    sqlite3("DROP TRIGGER fails");

    // The rules stored, the folder's row not yet made.
    sqlite3("DELETE FROM file WHERE name_long = 'sel'");
    const auto selection = configurator_.selectionNotAppliedYet();
    ASSERT_TRUE(selection);
    configurator_.updateFolderTreeInRunLoop(selection);
    EXPECT_EQ(sqlite3("SELECT root_folder, exclude FROM fscr"), "/sel|0");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM file WHERE name_long = 'sel'"), "1");
    EXPECT_FALSE(configurator_.selectionNotAppliedYet());
}

// A journal that could not take a change because another connection kept the database locked
// past the wait says so in its WARN line: that is no full volume.
TEST_F(FileWatcherTest, AJournalLockedPastTheWaitIsToldAsSuch) {
    run("mkdir -p sel && touch sel/gone");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/gone"});
    const auto gone = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/gone"));
    run("rm sel/gone");
    ::sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto log =
        testing_support::capturedLog([&] { watcher_->didDetectDeletionOfFile(nullptr, gone); });
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(
        testing_support::occurrences(log, "kept the database locked for longer than the wait"), 1u)
        << log;
    EXPECT_EQ(testing_support::occurrences(log, "is the volume full?"), 0u) << log;
}

// A change the journal did not take must not be applied to the file table either, or nothing
// would ever find it again; a file moved onto a known one replaces that one's contents.
TEST_F(FileWatcherTest, ChangesTheJournalRefusesLeaveTheTableAsItWas) {
    run("mkdir -p sel && touch sel/x sel/y sel/gone sel/moved");
    wire();
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/x", "/sel/y", "/sel/gone", "/sel/moved"});
    const auto row = [&](const std::string& path) {
        return connection_->fileHandler()->fileWithPath(*VolumePath::parse(path));
    };
    const std::string names =
        "SELECT name_long FROM file WHERE is_folder = 0 AND name_long IS NOT NULL ORDER BY 1";

    run("rm sel/gone && mv sel/moved sel/elsewhere");
    sqlite3(
        "CREATE TRIGGER full BEFORE INSERT ON eventjournal BEGIN SELECT RAISE(FAIL, 'full'); "
        "END");
    const auto log = testing_support::capturedLog([&] {
        watcher_->didDetectDeletionOfFile(nullptr, row("/sel/gone"));
        watcher_->didDetectMovingOfFile(
            nullptr, STVFileMovingInformation(row("/sel/moved"), "/sel/elsewhere"));
    });
    EXPECT_EQ(sqlite3(names), "gone\nmoved\nx\ny");
    EXPECT_EQ(testing_support::occurrences(log, "could not be written to the event journal"), 1u)
        << log;

    // Once there is room: a file moved onto another (`mv y x`) leaves one row, changed.
    sqlite3("DROP TRIGGER full");
    run("echo new > sel/y && mv sel/y sel/x");
    const auto x = row("/sel/x");
    watcher_->didDetectMovingOfFile(nullptr, STVFileMovingInformation(row("/sel/y"), "/sel/x"));
    EXPECT_EQ(sqlite3(names), "gone\nmoved\nx");
    EXPECT_EQ(sqlite3("SELECT size FROM file WHERE name_long = 'x'"), "4");
    EXPECT_EQ(sqlite3("SELECT event_type, path FROM eventjournal ORDER BY rowid"),
              "Deleted|/sel/y\nChanged|/sel/x");
    EXPECT_EQ(sqlite3("SELECT file_id FROM eventjournal WHERE event_type = 'Changed'"),
              *x->file_id());
}

// The change the journal refused is not lost: 15 s later (and not before) the selected folders
// are compared with the disk again, and what the change did is journalled then.
TEST_F(FileWatcherTest, AChangeTheJournalRefusedIsJournalledByAComparisonFifteenSecondsLater) {
    run("mkdir -p sel && touch sel/x sel/gone");
    wire();
    auto clock = std::make_shared<platform::ManualScheduler>();
    watcher_->setScheduler(clock);
    watcher_->scanner().setScheduler(clock);
    configurator_.updateFolderTreeInRunLoop(tree({"/sel"}));
    store({"/sel/x", "/sel/gone"});
    auto gone = connection_->fileHandler()->fileWithPath(*VolumePath::parse("/sel/gone"));
    ASSERT_TRUE(gone);
    gone->setFilePath("/sel/gone");
    const std::string deletions = "SELECT path FROM eventjournal WHERE event_type = 'Deleted'";

    run("rm sel/gone");
    sqlite3(
        "CREATE TRIGGER full BEFORE INSERT ON eventjournal BEGIN SELECT RAISE(FAIL, 'full'); "
        "END");
    testing_support::capturedLog([&] { watcher_->didDetectDeletionOfFile(nullptr, gone); });
    sqlite3("DROP TRIGGER full");
    clock->advance(14s);
    EXPECT_EQ(sqlite3(deletions), "");
    clock->advance(1s);
    EXPECT_EQ(sqlite3(deletions), "/sel/gone");
}
