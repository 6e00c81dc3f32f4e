/*
 * Checks what the real-time monitors report for changes made to real folders, compared with the
 * rows and folder rules in a real device database. Most tests change the disk with shell commands
 * first and then call the decoder's callbacks by hand, so a monitor sees the finished change when
 * it looks. The reports reach a recorder as text lines, and deferred work is moved along by a
 * manual clock. The last test replaces the hand-made calls with real events that pass through
 * three threads. A monitor keeps a pointer to the fixture's connection, so it is built after the
 * database has been opened.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "agent/watch/STVAppleFSEventCollector.h"
#include "agent/watch/STVAppleFSEventQueue.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/watch/STVMonitorSystemVersion.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac106.h"
#include "agent/watch/STVRealtimeFileSystemEventMonitorForMac107AndLater.h"
#include "agent/watch/WatchedVolumeFixture.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "common/STVUserDefaults.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using Reports = std::vector<std::string>;

namespace {

using WatchedVolume = watch_fixture::WatchedVolumeTest;

// The file-level monitor driven by calls of its decoder's callbacks, on real folders, with the
// deferred rescans in virtual time.
class FileLevelMonitorTest : public watch_fixture::WatchedVolumeTest {
  protected:
    // The rules are stored before handleUpdateOfFolderTree(), which makes the monitor take them
    // up, and the clock and the delegate are set before it too. Rows may be stored afterwards, as
    // the tests do, because they matter only once a callback comes.
    void start(const std::vector<std::string>& selected,
               const std::vector<std::string>& excluded = {}) {
        select(selected, excluded);
        monitor_ = std::make_unique<STVRealtimeFileSystemEventMonitorForMac107AndLater>(
            connection_.get(), device_);
        monitor_->setScheduler(clock_);
        monitor_->setRealtimeFileSystemEventMonitorDelegate(&recorder_);
        monitor_->handleUpdateOfFolderTree();
    }
    STVRealtimeFileSystemEventMonitorForMac107AndLater& monitor() { return *monitor_; }
    // The decoder the callbacks come from.
    STVAppleFSEventWatcher* decoder() { return monitor_->appleFSEventWatcher().get(); }
    // Takes the reports and empties the recorder, so each expectation covers just what came since
    // the previous call. A report that no test line expected therefore shows up in the next
    // comparison.
    Reports reports() {
        auto reports = recorder_.reports();
        recorder_.clear();
        return reports;
    }

    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>();
    watch_fixture::ReportRecorder recorder_;
    // Declared last and so destroyed first: the monitor holds a plain pointer to recorder_, and
    // one to the connection in the base class, which outlives both.
    std::unique_ptr<STVRealtimeFileSystemEventMonitorForMac107AndLater> monitor_;
};

TEST_F(FileLevelMonitorTest, SelectedFoldersAreFollowedToTheirNewPlaceAndIntoTheTrash) {
    run("mkdir -p sel other && touch sel/f");
    start({"/sel"});
    store({"/sel", "/sel/f"});
    // A copy of the whole table, compared again at the end to show that none of the callbacks
    // wrote to it.
    const auto before = sqlite3("SELECT * FROM file ORDER BY file_id");

    run("mv sel other/renamed");
    monitor().didDetectThatFileWasRenamedFromPath(decoder(), at("/sel"), at("/other/renamed"));
    EXPECT_EQ(reports(), Reports{"moved selected /sel /other/renamed"});
    // The open descriptor is now filed under the new path. The next step depends on this, since
    // its callback names /other/renamed and nothing else.
    EXPECT_EQ(monitor().fileDescriptorsBySavedPaths().count(at("/other/renamed")), 1u);

    // Seen only through the descriptor: the path is gone, the folder is elsewhere.
    run("mv other/renamed sel");
    // The folder is back where its rule says, so this call adds no report: the next expectation
    // holds the deletion alone.
    monitor().didDetectThatSomethingHappenedWithInexistentFile(decoder(), at("/other/renamed"));
    // The rules still name /sel (the configurator moves them), so the row is found there.
    monitor().handleUpdateOfFolderTree();
    // The fixture places the home's Trash on this volume, so this is a plain rename and the
    // descriptor still leads to the folder. Being found in the Trash makes it a deletion instead
    // of a move.
    run("mv sel home/.local/share/Trash/files/sel");
    monitor().didDetectThatSomethingHappenedWithInexistentFile(decoder(), at("/sel"));
    EXPECT_EQ(reports(), Reports{"deleted /sel"});
    EXPECT_TRUE(monitor().fileDescriptorsBySavedPaths().empty());
    // The monitors only report.
    EXPECT_EQ(sqlite3("SELECT * FROM file ORDER BY file_id"), before);
}

TEST_F(FileLevelMonitorTest, ItemsLeavingAndEnteringTheSelection) {
    run("mkdir -p sel/ex other && touch sel/f sel/g other/in");
    start({"/sel"}, {"/sel/ex"});
    store({"/sel", "/sel/f", "/sel/g"});
    // All moves are finished before the first callback. Leaving the selection (f) and entering an
    // excluded folder (g) both count as deletions, coming in from outside (in) is an addition, and
    // the two creations at excluded or unselected places give nothing.
    run("mv sel/f other/f && mv other/in sel/in && mv sel/g sel/ex/g && touch sel/ex/new");
    monitor().didDetectThatFileWasRenamedFromPath(decoder(), at("/sel/f"), at("/other/f"));
    monitor().didDetectThatFileWasRenamedFromPath(decoder(), at("/other/in"), at("/sel/in"));
    monitor().didDetectThatFileWasRenamedFromPath(decoder(), at("/sel/g"), at("/sel/ex/g"));
    monitor().didDetectThatFileWasCreated(decoder(), at("/sel/ex/new"), false);
    monitor().didDetectThatFileWasCreated(decoder(), at("/other/f"), false);
    EXPECT_EQ(reports(), (Reports{"deleted /sel/f", "added /sel/in", "deleted /sel/g"}));

    run("mkdir -p sel/n1/n2 && touch sel/n1/n2/deep && mv sel/in sel/in2");
    // The earlier "added /sel/in" stored no row, so there is nothing to move here and the rename
    // comes out as an addition at the new name.
    monitor().didDetectThatFileWasRenamedFromPath(decoder(), at("/sel/in"), at("/sel/in2"));
    monitor().didDetectThatFileWasCreated(decoder(), at("/sel/n1/n2/deep"), false);
    // A row still unknown: it is reported as added, after its new folders, so that no row is
    // stored before the folder it belongs to.
    EXPECT_EQ(reports(), (Reports{"added /sel/in2", "added /sel/n1/", "added /sel/n1/n2/",
                                  "added /sel/n1/n2/deep"}));
}

// The decoder trusts the stream's look at a new item; the monitor's own look finds it gone.
TEST_F(FileLevelMonitorTest, ACreationOfAnItemGoneSinceIsItsRemoval) {
    run("mkdir sel && touch sel/f");
    start({"/sel"});
    store({"/sel", "/sel/f"});
    run("rm sel/f");
    monitor().didDetectThatFileWasCreated(decoder(), at("/sel/f"), false);
    // This item has neither a row nor a place on the disk, so there is nothing to remove and no
    // report. /sel/f has a row, which is what turns its late creation notice into a deletion.
    monitor().didDetectThatFileWasCreated(decoder(), at("/sel/never"), false);
    EXPECT_EQ(reports(), Reports{"deleted /sel/f"});
}

TEST_F(FileLevelMonitorTest, ChangesAndPermissions) {
    run("mkdir -p sel/locked && echo a > sel/f && touch sel/locked/old");
    start({"/sel"});
    store({"/sel", "/sel/f", "/sel/locked", "/sel/locked/old"});
    monitor().didDetectThatFileWasModified(decoder(), at("/sel/f"), false);
    EXPECT_EQ(reports(), Reports{});  // nothing differs
    // Appending changes the size from 2 to 7 bytes, so the difference from the row does not depend
    // on how finely the disk keeps dates.
    run("echo more >> sel/f");
    monitor().didDetectThatFileWasModified(decoder(), at("/sel/f"), false);
    run("chmod 640 sel/f");
    monitor().didDetectThatPermissionsHaveBeenChangedForFile(decoder(), at("/sel/f"));
    EXPECT_EQ(reports(), (Reports{"modified /sel/f", "modified /sel/f"}));

    // The new file is put in before the folder is locked, as an ordinary user could not create it
    // afterwards.
    run("touch sel/locked/new && chmod 000 sel/locked");
    monitor().didDetectThatPermissionsHaveBeenChangedForFile(decoder(), at("/sel/locked"));
    // An unreadable folder is not looked into (root reads it all the same).
    EXPECT_EQ(reports(), geteuid() == 0 ? Reports{"added [/sel/locked/new]"} : Reports{});
    run("chmod 755 sel/locked");
    // With the folder readable again its contents are compared with the rows: old has one and is
    // left out, new has none. For root this is the same report a second time, because the first
    // one stored nothing.
    monitor().didDetectThatPermissionsHaveBeenChangedForFile(decoder(), at("/sel/locked"));
    EXPECT_EQ(reports(), Reports{"added [/sel/locked/new]"});
}

TEST_F(FileLevelMonitorTest, OwnFilesAndPathsOffTheVolumeAreNeverReported) {
    // Opening again replaces the connection and empties the volume, so it has to come before
    // start() hands the connection to the monitor.
    open(true);  // the database at the volume's top, inside the selection
    run("touch Stovari-Account-ACCOUNT.db.backup");
    start({"/"});
    // With the whole volume selected, the rules cannot be what keeps the database files out. The
    // last path begins with the same text as the volume's (".../vol" and ".../vol2/x") but lies
    // beside it, so a bare prefix test would wrongly accept it.
    for (const auto& path :
         {at("/Stovari-Account-ACCOUNT.db-journal"), at("/Stovari-Account-ACCOUNT.db"),
          at("/Stovari-Account-ACCOUNT.db.backup"), tmp() + "/home", volume_ + "2/x"}) {
        monitor().didDetectThatFileWasModified(decoder(), path, false);
        monitor().didDetectThatFileWasCreated(decoder(), path, false);
        monitor().didDetectThatSomethingHappenedWithExistentFile(decoder(), path, false);
    }
    EXPECT_EQ(reports(), Reports{});
    // Nothing may be waiting for a later scan either, since such a report would come too late for
    // the check above.
    EXPECT_TRUE(monitor().foldersThatShouldBeScanned().empty());
}

TEST_F(FileLevelMonitorTest, AFolderIsTestedSixtySecondsAfterTheLastNoticeInIt) {
    run("mkdir -p sel/a sel/b && touch sel/a/f sel/b/f");
    start({"/sel"});
    store({"/sel", "/sel/a", "/sel/a/f", "/sel/b", "/sel/b/f"});
    run("touch sel/a/new sel/b/new");
    // The notices name a file that has not changed. What gets reported is its new neighbour,
    // because the scan compares the whole folder that holds the named file.
    const auto notice = [&](const char* path) {
        monitor().didDetectThatSomethingHappenedWithExistentFile(decoder(), at(path), false);
    };
    notice("/sel/a/f");
    clock_->advance(30s);
    notice("/sel/a/f");  // A again: due at 90 s
    clock_->advance(10s);
    notice("/sel/b/f");  // B: due at 100 s
    // The clock now stands at 30 + 10 + 49 = 89 s, one second before A is due. Had the second
    // notice not moved the date, A would have been reported at 60 s.
    clock_->advance(49s);
    EXPECT_EQ(reports(), Reports{});
    clock_->advance(1s);
    EXPECT_EQ(reports(), Reports{"added [/sel/a/new]"});
    clock_->advance(9s);
    EXPECT_EQ(reports(), Reports{});
    // This reaches 100 s, 60 s after B's only notice at 40 s. B's date was not touched by the scan
    // of A.
    clock_->advance(1s);
    EXPECT_EQ(reports(), Reports{"added [/sel/b/new]"});
    EXPECT_TRUE(monitor().foldersThatShouldBeScanned().empty());

    // The list ran empty; a new notice arms a new timer. A restart of the stream in between
    // keeps the date.
    notice("/sel/a/f");
    clock_->advance(20s);
    // The notice came at 100 s and this restart at 120 s. The report is still due at 160 s;
    // counting anew from the restart would delay it to 180 s. The new file is found again because
    // no row was stored for it.
    monitor().handleUpdateOfFolderTree();
    clock_->advance(39s);
    EXPECT_EQ(reports(), Reports{});
    clock_->advance(1s);
    EXPECT_EQ(reports(), Reports{"added [/sel/a/new]"});
}

TEST_F(FileLevelMonitorTest, ALoneRenameHalfOfASelectedFolderIsHandledWhenItsPairNeverComes) {
    run("mkdir -p sel other");
    start({"/sel"});
    store({"/sel"});
    run("mv sel other/sel");
    // Only the old path is given, so the monitor keeps it and waits one second for the other half.
    // When that time runs out it has to find /other/sel by itself, and the saved path is cleared
    // so that a later event is not paired with it.
    monitor().didDetectGoodRenamedEventInBrokenSequence(decoder(), at("/sel"));
    EXPECT_EQ(monitor().savedRenamedEventFSPath(), at("/sel"));
    EXPECT_EQ(reports(), Reports{});
    clock_->advance(1s);
    EXPECT_EQ(reports(), Reports{"moved selected /sel /other/sel"});
    EXPECT_FALSE(monitor().savedRenamedEventFSPath());
}

// One notice for /sel yields up to three grouped reports: deleted, added, modified. Only direct
// children are compared: sub counts as modified because creating y in it changed its date, while y
// itself is not named. The reports are there as soon as the calls return, without a clock to
// advance.
TEST_F(WatchedVolume, TheFolderLevelMonitorTestsTheFolderTheStreamNames) {
    run("mkdir -p sel/sub && touch sel/a sel/b sel/sub/x");
    select({"/sel"});
    store({"/sel", "/sel/a", "/sel/b", "/sel/sub", "/sel/sub/x"});
    STVRealtimeFileSystemEventMonitorForMac106 monitor(connection_.get(), device_);
    watch_fixture::ReportRecorder recorder;
    monitor.setRealtimeFileSystemEventMonitorDelegate(&recorder);
    monitor.handleUpdateOfFolderTree();
    run("touch sel/c sel/sub/y && echo x > sel/a && rm sel/b");
    monitor.didDetectChangeOfContentsInDirectoryAtPath(nullptr, at("/sel"), true);
    monitor.didDetectChangeOfRootDirectoryAtPath(nullptr, at("/sel/sub"));  // no rule: ignored
    run("mv sel renamed");
    monitor.didDetectChangeOfRootDirectoryAtPath(nullptr, at("/sel"));
    EXPECT_EQ(recorder.reports(),
              (Reports{"deleted [/sel/b]", "added [/sel/c]", "modified [/sel/a /sel/sub]",
                       "moved selected /sel /renamed"}));
}

// The major number decides before the minor one: 11.0 gets the file-level monitor although 0 is
// less than 7, and 9.9 gets none although 9 is more than 6. Monitors are only created here, not
// started, so no connection is needed.
TEST(STVMonitorSystemVersion, ChoosesTheMonitorByVersion) {
    struct Case {
        STVMonitorSystemVersion version;
        const char* monitor;
    };
    const Case cases[] = {{{10, 5}, "none"}, {{10, 6}, "folder"}, {{10, 7}, "file"},
                          {{10, 8}, "file"}, {{11, 0}, "file"},   {{9, 9}, "none"}};
    for (const auto& c : cases) {
        auto monitor = c.version.createMonitor(nullptr, STVDeviceEntry());
        const char* kind =
            !monitor                                                                   ? "none"
            : dynamic_cast<STVRealtimeFileSystemEventMonitorForMac106*>(monitor.get()) ? "folder"
                                                                                       : "file";
        EXPECT_STREQ(kind, c.monitor) << c.version.major << "." << c.version.minor;
    }
    testing_support::TemporaryFolder folder;
    STVUserDefaults preferences(folder / "prefs.plist");
    // Without the key in the preferences the file-level monitor is the choice. Setting it to true
    // makes the version count as 10.6, and so selects the folder-level one.
    EXPECT_TRUE(STVMonitorSystemVersion::fromPreferences(preferences).isMac107OrLater());
    preferences.setObject(true, STVMonitorSystemVersion::kForceFolderLevelRealtimeMonitorKey);
    EXPECT_TRUE(STVMonitorSystemVersion::fromPreferences(preferences).isMac106());
}

// The whole way from the disk: stream, queue, decoder and monitor on threads of their own.
TEST_F(WatchedVolume, RealEventsReachTheMonitorsReports) {
    run("mkdir -p a/sel other && touch a/sel/f");
    select({"/a/sel"});
    // /a is not selected, but it needs a row because /a/sel is stored as its child.
    store({"/a", "/a/sel", "/a/sel/f"});
    std::vector<std::shared_ptr<STVSimpleActiveThreadManager>> threads{
        std::make_shared<STVSimpleActiveThreadManager>(),
        std::make_shared<STVSimpleActiveThreadManager>(),
        std::make_shared<STVSimpleActiveThreadManager>()};
    for (auto& thread : threads) thread->start();
    watch_fixture::ReportRecorder recorder;
    auto monitor = std::make_shared<STVRealtimeFileSystemEventMonitorForMac107AndLater>(
        connection_.get(), device_);
    monitor->setRealtimeFileSystemEventMonitorDelegate(&recorder);
    monitor->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
    monitor->setThreadContainer(threads[0]->threadContainer());
    monitor->setFsEventQueueThreadContainer(threads[1]->threadContainer());
    monitor->setFsEventCollectorThreadContainer(threads[2]->threadContainer());
    // Waits until the call has run on the monitor's thread, so the lambdas may capture local
    // variables by reference and the next step finds the work done.
    const auto onWatcherThread = [&](std::function<void()> call) {
        ASSERT_TRUE(threads[0]->threadContainer()->runLoop()->performAndWait(call));
    };
    onWatcherThread([&] { monitor->handleUpdateOfFolderTree(); });
    // The stream runs once its collector's thread has taken the request.
    monitor->appleFSEventWatcher()->eventCollector()->performSelector([] {}, true);

    // Reports arrive from another thread, so this waits until enough have come and then compares
    // exactly, order included.
    const auto expect = [&](const Reports& expected) {
        EXPECT_TRUE(
            testsupport::eventually([&] { return recorder.reports().size() >= expected.size(); }));
        EXPECT_EQ(recorder.reports(), expected);
        recorder.clear();
    };
    // Moved where nothing is watched, the file's other half never comes.
    run("mkdir a/sel/new && mv a/sel/f other/f");
    expect({"added /a/sel/new/", "deleted /a/sel/f"});
    run("mv a/sel a/moved");
    expect({"moved selected /a/sel /a/moved"});
    // What the configurator does with the move, and the watcher's restart after it.
    onWatcherThread([&] {
        // The row is looked up by its old path, so this comes before anything renames it. Row and
        // rule must both name /a/moved before the restart, or the monitor would go on watching the
        // old place.
        connection_->fileHandler()->moveFile(STVFileMovingInformation(
            connection_->fileHandler()->fileWithPath(*VolumePath::parse("/a/sel")), "/a/moved"));
        connection_->fscrHandler()->moveSelectedFolderFromDBPath("/a/sel", "/a/moved");
        monitor->handleUpdateOfFolderTree();
    });
    monitor->appleFSEventWatcher()->eventCollector()->performSelector([] {}, true);
    run("mv a/moved home/.local/share/Trash/files/moved");
    expect({"deleted /a/moved"});

    // The monitor is released on its own thread while that thread still runs; after stop() there
    // would be nobody to carry out the call. The recorder was declared earlier and is still there
    // for a last report.
    onWatcherThread([&] { monitor.reset(); });
    for (auto& thread : threads) thread->stop();
}

}  // namespace
