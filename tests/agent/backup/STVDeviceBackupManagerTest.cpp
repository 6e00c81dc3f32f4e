#include "agent/backup/STVDeviceBackupManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/backup/STVBackupManager.h"
#include "agent/database/STVCheckedDatabases.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVDrivenFile.h"
#include "agent/watch/WatchedVolumeFixture.h"
#include "common/STVStovariTools.h"
#include "connector/STVMutableDevice.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPowerEvents.h"
#include "support/AccountClient.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::SystemPowerEvents;
using watch_fixture::treeNode;

namespace {

// A device backup manager on a real database in a folder standing for a volume, with its own
// centre for sleep and wake. The selected folders are empty, so nothing is uploaded.
class DeviceBackupManagerTest : public watch_fixture::WatchedVolumeTest {
  protected:
    void SetUp() override {
        WatchedVolumeTest::SetUp();
        run("mkdir -p one two");
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(watch_fixture::kDeviceID);
        device->setServerID("SERVER-1");
        device->setDeviceType(3);
        device->setLastKnownMountPoint(volume_);
        device->setSpecificMacFileSystem(true);  // the database in the volume's folder
        device_ = device->copy();
    }
    void TearDown() override {
        if (manager_) {
            manager_->invalidate();
            manager_->deinitialize();
            manager_.reset();
        }
    }
    void create() { manager_ = STVDeviceBackupManager::create(device_, client_, &power_, clock_); }

    STVFolderTree::Node selecting(const std::string& folder) {
        return treeNode(volume_, 2, false, false, {treeNode(at(folder), 0, true, false)});
    }
    std::string storedRules() { return sqlite3("SELECT root_folder FROM fscr ORDER BY 1"); }
    // File rows as on a large volume: a refresh of the counters, and a check of the file, then
    // take a good while.
    void fillWithFiles(int count) {
        sqlite3("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(count) +
                ") INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, "
                "name_long, modify_date, size) SELECT 'bulk-' || i, '" +
                std::string(kNilFileID) + "', '" + watch_fixture::kDeviceID +
                "', 0, 'f' || i, 'f' || i, '2020-01-01 00:00:00', i FROM n");
        ASSERT_EQ(sqlite3("SELECT count(*) FROM file"), std::to_string(count + 1));
    }
    // Whether this process has the database open (through any connection).
    bool databaseIsOpen() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == databasePath_) return true;
        }
        return false;
    }

    std::shared_ptr<const STVDevice> device_;
    std::shared_ptr<testsupport::AccountClient> client_ =
        std::make_shared<testsupport::AccountClient>("ACCOUNT");
    platform::NotificationCenter power_;
    // Times the database's back-ups.
    std::shared_ptr<platform::ManualScheduler> clock_ =
        std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<STVDeviceBackupManager> manager_;
};

}  // namespace

TEST_F(DeviceBackupManagerTest, RunsFromItsCreationAndStoresAndAnswersTheSelection) {
    create();
    EXPECT_TRUE(manager_->isStarted());
    EXPECT_TRUE(manager_->hasWorkers());
    EXPECT_FALSE(manager_->isConfigurationUnavailable());
    manager_->setFolderTree(selecting("/one"));
    EXPECT_EQ(storedRules(), "/one");
    auto tree = manager_->getFolderTree();
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->selectedFolders().size(), 1u);
    EXPECT_EQ(tree->selectedFolders()[0]->folderPath(), at("/one"));
    // Every applied selection is backed up with the database.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return std::filesystem::exists(databasePath_ + ".backup"); }));
    auto info = manager_->deviceCommonInfo();
    ASSERT_TRUE(info);
    EXPECT_GE(info->remainingSize(), 0);
    EXPECT_FALSE(manager_->currentOperationName());
}

TEST_F(DeviceBackupManagerTest, SleepStopsTheDeviceOnceAndWakeAppliesWhatWasSelectedMeanwhile) {
    create();
    manager_->setFolderTree(selecting("/one"));
    // The selection's own back-up first: one still queued would run again after the wake and
    // stop the device in the middle of what follows.
    ASSERT_TRUE(testsupport::eventually([&] {
        return std::filesystem::exists(databasePath_ + ".backup") &&
               !manager_->isBackingUpDatabase() && manager_->isStarted();
    }));
    power_.post(SystemPowerEvents::kWillSleepNotification);
    power_.post(SystemPowerEvents::kWillSleepNotification);
    EXPECT_FALSE(manager_->isStarted());
    EXPECT_TRUE(manager_->isConfigurationUnavailable());

    // Kept, not dropped, while asleep; a later selection replaces an earlier one.
    manager_->setFolderTree(selecting("/one"));
    manager_->setFolderTree(selecting("/two"));
    EXPECT_EQ(storedRules(), "/one");
    // The database is not backed up while the device sleeps.
    EXPECT_EQ(manager_->shouldBeginBackingUpDatabaseAtPath(nullptr, databasePath_), false);

    // A question about the selection waits for the wake.
    auto answer = std::async(std::launch::async, [&] { return manager_->getFolderTree(); });
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    // The wake starts the device and applies the kept selection (whose back-up may already
    // have stopped the device again for a moment, so whether it runs is asked below).
    power_.post(SystemPowerEvents::kDidWakeNotification);
    EXPECT_EQ(storedRules(), "/two");
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get());

    // The selection applied on wake is backed up with the database, which stops the device for
    // a moment: that is over first.
    ASSERT_TRUE(testsupport::eventually([&] {
        const std::string copy = databasePath_ + ".backup";
        return std::filesystem::exists(copy) &&
               sqlite3("SELECT root_folder FROM fscr", copy) == "/two" &&
               !manager_->isBackingUpDatabase() && manager_->isStarted();
    }));

    // Asleep and awake again, each heard once per registration.
    power_.post(SystemPowerEvents::kWillSleepNotification);
    EXPECT_FALSE(manager_->isStarted());
    power_.post(SystemPowerEvents::kDidWakeNotification);
    power_.post(SystemPowerEvents::kDidWakeNotification);
    EXPECT_TRUE(manager_->isStarted());
}

TEST_F(DeviceBackupManagerTest, SelectionsDuringADatabaseBackUpWaitAndOnlyTheLastIsApplied) {
    create();
    manager_->setFolderTree(selecting("/one"));
    ASSERT_EQ(manager_->shouldBeginBackingUpDatabaseAtPath(nullptr, databasePath_), true);
    EXPECT_TRUE(manager_->isBackingUpDatabase());
    EXPECT_FALSE(manager_->isStarted());
    manager_->setFolderTree(selecting("/two"));
    manager_->setFolderTree(selecting("/"));
    manager_->setFolderTree(selecting("/two"));
    EXPECT_EQ(storedRules(), "/one");
    manager_->hasBackedUpDatabaseAtPath(nullptr, databasePath_);
    EXPECT_EQ(storedRules(), "/two");
    // The selection applied is backed up with the database in turn, which may already have
    // stopped the device for a moment: once that is over, the device runs.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !manager_->isBackingUpDatabase() && manager_->isStarted(); }));
}

// Once its owner asks for it, the database is backed up every 900 s, each time with the device
// stopped for a moment, until the owner withdraws it.
TEST_F(DeviceBackupManagerTest, TheDatabaseIsBackedUpEveryFifteenMinutesOnceScheduled) {
    create();
    const std::string copy = databasePath_ + ".backup";
    const auto backedUp = [&] {
        return testsupport::eventually([&] {
            return std::filesystem::exists(copy) && !manager_->isBackingUpDatabase() &&
                   manager_->isStarted();
        });
    };
    manager_->scheduleBackingUpOfDatabase();
    clock_->advance(899s);
    EXPECT_FALSE(std::filesystem::exists(copy));
    clock_->advance(1s);
    ASSERT_TRUE(backedUp());
    std::filesystem::remove(copy);
    clock_->advance(900s);
    ASSERT_TRUE(backedUp());

    manager_->invalidateBackingUpOfDatabase();
    EXPECT_TRUE(clock_->pending().empty());
}

TEST_F(DeviceBackupManagerTest, ABackUpEndingWhileTheComputerSleepsLeavesTheDeviceStopped) {
    create();
    ASSERT_EQ(manager_->shouldBeginBackingUpDatabaseAtPath(nullptr, databasePath_), true);
    power_.post(SystemPowerEvents::kWillSleepNotification);
    manager_->hasBackedUpDatabaseAtPath(nullptr, databasePath_);
    EXPECT_FALSE(manager_->isStarted());
    power_.post(SystemPowerEvents::kDidWakeNotification);
    EXPECT_TRUE(manager_->isStarted());
}

TEST_F(DeviceBackupManagerTest, ChangesMadeWhileTheDeviceRestartsAreAllRecorded) {
    create();
    manager_->setFolderTree(selecting("/one"));
    // The selection's own back-up first, so that the restarts below are the only ones.
    ASSERT_TRUE(testsupport::eventually([&] {
        return std::filesystem::exists(databasePath_ + ".backup") &&
               !manager_->isBackingUpDatabase() && manager_->isStarted();
    }));
    // Files written before, during and after each stop of the device's threads, as around the
    // back-ups of the database: changes in flight when a thread ends must not be lost with it.
    int written = 0;
    const auto write = [&](int count) {
        for (int i = 0; i < count; ++i)
            std::ofstream(at("/one/file-" + std::to_string(written++))) << written;
    };
    for (int round = 0; round < 10; ++round) {
        write(10);
        ASSERT_EQ(manager_->shouldBeginBackingUpDatabaseAtPath(nullptr, databasePath_), true);
        write(5);
        manager_->hasBackedUpDatabaseAtPath(nullptr, databasePath_);
    }
    const std::string expected = std::to_string(written);
    std::string recorded;
    EXPECT_TRUE(testsupport::eventually([&] {
        recorded = sqlite3("SELECT count(*) FROM file WHERE is_folder = 0");
        return recorded == expected;
    })) << recorded
        << " of " << expected << " files recorded";
}

// A device stops (for sleep) with file events on each of its threads: renames on the
// file-watcher thread, queued behind a write that waits for the database; renames in the event
// queue, held there for their order; and renames on the collector's stream, made while the
// device is stopped. After the wake each reaches the journal as the rename it was, before the
// start compares the folders with the disk: lost, or overtaken by that comparison, a rename
// would be found only as a deletion and a new file, sent again whole.
TEST_F(DeviceBackupManagerTest, FileEventsQueuedOnEveryThreadWhenTheDeviceStopsAllReachTheJournal) {
    constexpr int kFiles = 60;
    constexpr int kOnWatcherThread = 20;
    constexpr int kInQueue = 20;
    std::vector<std::string> rows = {"/one"};
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "one/a" + std::to_string(i);
        run("echo " + std::to_string(i) + " > " + name + " && touch -d 2020-01-01 " + name);
        rows.push_back("/" + name);
    }
    select({"/one"});
    store(rows);
    create();
    int renamed = 0;
    const auto rename = [&](int count) {
        for (const int end = renamed + count; renamed < end; ++renamed)
            std::filesystem::rename(at("/one/a" + std::to_string(renamed)),
                                    at("/one/b" + std::to_string(renamed)));
    };
    const auto count = [&](const std::string& where) {
        return sqlite3("SELECT count(DISTINCT path) FROM eventjournal WHERE " + where);
    };
    // Once the start's comparison has journalled every file, the folder is watched.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return count("event_type = 'Scanned'") == std::to_string(kFiles); }));

    std::future<void> sleeping;
    {
        // The file-watcher thread's next write waits for the database.
        STVDatabaseTransaction holding(*connection_->databaseHandler());
        ASSERT_TRUE(holding.began());
        rename(kOnWatcherThread);
        // Past the queue's hold, so that these have gone on to the file-watcher thread.
        std::this_thread::sleep_for(2s);
        rename(kInQueue);
        sleeping = std::async(std::launch::async,
                              [&] { power_.post(SystemPowerEvents::kWillSleepNotification); });
        // The stop waits for the write under way, which goes on once the database is let go.
        std::this_thread::sleep_for(200ms);
    }
    sleeping.get();
    ASSERT_FALSE(manager_->isStarted());
    rename(kFiles - renamed);
    power_.post(SystemPowerEvents::kDidWakeNotification);

    std::string renames, deletions;
    EXPECT_TRUE(testsupport::eventually([&] {
        renames = count("event_type = 'Renamed' AND path = replace(original_path, '/a', '/b')");
        deletions = count("event_type = 'Deleted'");
        return renames == std::to_string(kFiles) && deletions == "0";
    })) << renames
        << " renames journalled as such, " << deletions << " deletions";
}

TEST_F(DeviceBackupManagerTest, ADeviceWhoseVolumeIsGoneRunsWithoutWorkersAndIsLeftAlone) {
    auto elsewhere = std::make_shared<STVMutableDevice>();
    elsewhere->setLocalID(watch_fixture::kDeviceID);
    elsewhere->setServerID("SERVER-1");
    elsewhere->setDeviceType(3);
    elsewhere->setLastKnownMountPoint(tmp() + "/unmounted");
    device_ = elsewhere->copy();
    create();
    EXPECT_TRUE(manager_->isStarted());
    EXPECT_FALSE(manager_->hasWorkers());
    EXPECT_FALSE(manager_->deviceCommonInfo());
    EXPECT_EQ(manager_->percentUploaded(), 0);
    EXPECT_FALSE(manager_->getFolderTree());
    manager_->setFolderTree(selecting("/one"));
    EXPECT_FALSE(std::filesystem::exists(tmp() + "/unmounted"));
}

// The workers are torn down, for a repair or because the device goes (removal, log-out and the
// agent's end take the same way), while the status provider's thread refreshes the counters of
// a large database: nothing may be freed under the refresh. Repeated, at different moments of
// the refresh.
TEST_F(DeviceBackupManagerTest, TearingDownWhileALargeDatabaseIsCountedFreesNothingInUse) {
    fillWithFiles(300000);
    connection_.reset();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        create();
        ASSERT_TRUE(manager_->hasWorkers());
        // The provider's first refresh on its own thread starts 1 s after the start.
        std::this_thread::sleep_for(1000ms + round * 200ms);
        if (round % 2 == 0) {
            ASSERT_EQ(manager_->shouldBeginRepairingBrokenDatabaseAtPath(nullptr, databasePath_),
                      true);
            EXPECT_FALSE(manager_->hasWorkers());
            manager_->hasRepairedBrokenDatabaseAtPath(nullptr, databasePath_);
            EXPECT_TRUE(manager_->hasWorkers());
            std::this_thread::sleep_for(1100ms);
        }
        manager_->invalidate();
        manager_->deinitialize();
        manager_.reset();
    }
}

// Questions about progress and counters take the lock of the device map: adding a large device
// opens its databases without holding it, so they are answered meanwhile.
TEST_F(DeviceBackupManagerTest, CountersAreAnsweredWhileALargeDeviceIsBeingAdded) {
    fillWithFiles(300000);
    connection_.reset();
    auto backup = std::make_shared<STVBackupManager>(client_);
    auto adding = std::async(std::launch::async, [&] { backup->addDevice(device_); });
    ASSERT_TRUE(testsupport::eventually([&] { return databaseIsOpen(); }));
    auto asking = std::async(std::launch::async, [&] { return backup->commonInfo(); });
    // Answered while the add is still under way, not behind it.
    ASSERT_EQ(asking.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(adding.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(asking.get());
    adding.get();
    EXPECT_EQ(backup->devices().size(), 1u);
    backup->start();
    backup->stop();
}

// A device added on a thread of its own (the device list's way, off the main thread) is not
// there until its database is checked and opened: a selection made meanwhile waits for it and
// is applied, the device counts as not configurable yet, and a removal by mount point (the
// volume is about to go) returns only once the device's files are let go. The check here waits
// until the test lets it go on.
TEST_F(DeviceBackupManagerTest, ADeviceAddedInTheBackgroundTakesWhatWasAskedMeanwhile) {
    connection_.reset();
    const std::string uid = watch_fixture::kDeviceID;
    struct Gate {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
    };
    const auto gated = [](const std::shared_ptr<Gate>& gate) {
        STVCheckedDatabases::replaceCheck([gate](SQLiteDatabase& database) {
            gate->entered.set_value();
            gate->released.wait_for(60s);
            return STVStovariTools::integrityCheckForDatabase(database);
        });
    };
    auto gate = std::make_shared<Gate>();
    gated(gate);
    struct Restore {
        ~Restore() { STVCheckedDatabases::replaceCheck(nullptr); }
    } restore;
    STVCheckedDatabases::forget(databasePath_);
    auto backup = std::make_shared<STVBackupManager>(client_);
    backup->start();

    std::promise<void> added;
    backup->addDeviceInBackground(device_, [&] { added.set_value(); });
    ASSERT_EQ(gate->entered.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(backup->devices().empty());
    EXPECT_TRUE(backup->isConfigurationUnavailableForDeviceWithID(uid));
    backup->setFolderTree(selecting("/one"), uid);
    gate->release.set_value();
    ASSERT_EQ(added.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(backup->devices().size(), 1u);
    auto tree = backup->getFolderTreeForDeviceWithUID(uid);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->selectedFolders().size(), 1u);
    EXPECT_EQ(tree->selectedFolders()[0]->folderPath(), at("/one"));
    EXPECT_EQ(storedRules(), "/one");

    // Again, removed by its mount point while it is being added.
    backup->removeDeviceWithUID(uid);
    STVCheckedDatabases::forget(databasePath_);
    gate = std::make_shared<Gate>();
    gated(gate);
    backup->addDeviceInBackground(device_, nullptr);
    ASSERT_EQ(gate->entered.get_future().wait_for(60s), std::future_status::ready);
    auto removal =
        std::async(std::launch::async, [&] { backup->removeDeviceWithMountPoint(volume_); });
    // The removal waits for the addition, which waits for the check.
    EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);
    gate->release.set_value();
    removal.get();
    EXPECT_FALSE(databaseIsOpen());
    EXPECT_TRUE(backup->devices().empty());

    // Again, and the backup stopped (the agent ends) while it is being added: the stop waits
    // until the addition has let go of the device's files, rather than let the process end
    // under the thread that opens them.
    STVCheckedDatabases::forget(databasePath_);
    gate = std::make_shared<Gate>();
    gated(gate);
    backup->addDeviceInBackground(device_, nullptr);
    ASSERT_EQ(gate->entered.get_future().wait_for(60s), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] { backup->stop(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    gate->release.set_value();
    stopped.get();
    EXPECT_FALSE(databaseIsOpen());
    EXPECT_TRUE(backup->devices().empty());
}
