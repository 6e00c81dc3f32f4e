// The device list of a logged-in agent: the login, the mediator, the device manager with its
// registry and backup manager, and the status report, against the local test service, with
// volumes that are folders of the sandbox listed by a mount table of the test's own.
#include "agent/device/STVDeviceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "DeviceFixture.h"
#include "LoginFixture.h"
#include "agent/backup/STVBackupManager.h"
#include "agent/client/STVBackupStatusManager.h"
#include "agent/database/STVCheckedDatabases.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/STVBackupedDeviceRepository.h"
#include "agent/device/STVClientAndDeviceManagersMediator.h"
#include "common/STVStovariTools.h"
#include "connector/STVMutableDevice.h"
#include "platform/ComputerName.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/UnmountApproval.h"
#include "support/ListedMountTable.h"

using namespace device_testing;
using service_testing::runUntil;
using testsupport::ListedMountTable;

namespace {

// Runs a whole device manager against a scripted world and looks at what its list, its backup
// manager and its notifications say. SetUp logs in, a test then fills the mount table and the
// service, and start() joins the client manager and the device manager through the mediator.
// Volumes and databases that should be there from the beginning must be in place before start().
// Most results arrive later, on the main loop or from another thread, so tests poll for them with
// runUntil and read the list anew through the helpers.
class DeviceManagerTest : public login_testing::LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        manager = makeManager();
        login();
        ASSERT_EQ(manager->status(), STVClientManager::kLoggedIn);
        clientId_ = manager->currentClient()->clientId();
        // The mediator takes the client manager as a shared pointer, so ownership moves here. The
        // fixture's own manager is empty from this line on, which is why the client id is read
        // before it, and tests use clientManager_ instead.
        clientManager_ = std::shared_ptr<STVClientManager>(std::move(manager));
        // The sender is checked inside the callback because devices_ is still null when the
        // observer is added. Notifications of other objects are dropped.
        deviceObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            "", nullptr, [this](const platform::Notification& n) {
                if (devices_ && n.object == devices_.get()) notifications_.push_back(n);
            });
    }
    void TearDown() override {
        // The callback captures this fixture, so it goes before anything it reads. The mediator is
        // released before the two managers it connects, and the shared status repository is
        // emptied so that metrics of one test do not show up in the next.
        platform::NotificationCenter::defaultCenter().removeObserver(deviceObserver_);
        mediator_.reset();
        devices_.reset();
        clientManager_.reset();
        STVRemoteBackupStatusRepository::sharedRepository().removeAllObjects();
        LoginTest::TearDown();
    }

    // The hidden folder has to exist for a device database to be created on the volume, so each
    // test volume gets it together with its mount folder.
    std::string volumeFolder(const std::string& name) {
        std::string path = tmp() + "/" + name;
        std::filesystem::create_directories(path + "/.stovari");
        return path;
    }
    // The file put on the new device gives the service something to total: a device that is not
    // mounted is expected in the list with 3 bytes.
    void addServiceDevice(const std::string& id, const std::string& name, const std::string& type) {
        service.command({{"command", "addDevice"},
                         {"clientId", clientId_},
                         {"deviceId", id},
                         {"name", name},
                         {"type", type}});
        service.command({{"command", "putFile"},
                         {"clientId", clientId_},
                         {"deviceId", id},
                         {"path", "/a"},
                         {"data", "YWJj"}});
    }
    // The database a registration on another day left on the volume.
    void databaseFor(const std::string& mountPoint, const std::string& id) {
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(id);
        device->setServerID(id);
        device->setLastKnownMountPoint(mountPoint);
        device->setSpecificMacFileSystem(true);
        // The local and the server id are the same, as they are after a registration, and this is
        // how a mounted folder is recognised as a device of the account. A failed assertion leaves
        // only this helper, and the calling test goes on.
        ASSERT_TRUE(STVDeviceInformationHandler::create(device->copy(),
                                                        clientManager_->currentClient(), true));
    }
    // The graph as the agent builds it; done once the report completed a cycle and the
    // registry has the account's list.
    void start() {
        mediator_ = std::make_unique<STVClientAndDeviceManagersMediator>();
        mediator_->setClientManager(clientManager_);
        // devices_ is set before the mediator gets the manager, so notifications posted while the
        // two are being connected already pass the observer's filter.
        devices_ = std::make_shared<STVDeviceManager>();
        mediator_->setDeviceManager(devices_);
        ASSERT_TRUE(runUntil([&] {
            // Fetched again on each poll, since the manager has no registry as long as it has no
            // client.
            auto registry = devices_->backupedDevicesRepository();
            return registry && registry->initialized() && !registry->busy();
        }));
    }
    // Returns null when no listed device has this UID, which the tests use to check that a device
    // left the list. Where the entry is used further, it must be known to exist.
    STVDeviceManager::Entry entry(const std::string& uid) {
        for (const auto& e : devices_->deviceList())
            if (e->device()->localID() == uid) return e;
        return nullptr;
    }
    // The UID of an unregistered volume is made up at run time, so tests find it by its folder.
    // After a registration the same folder yields the id given by the service.
    std::string uidAt(const std::string& mountPoint) {
        for (const auto& e : devices_->deviceList())
            if (e->device()->lastKnownMountPoint() == mountPoint) return *e->device()->localID();
        return "";
    }
    bool registryIdle() {
        auto registry = devices_->backupedDevicesRepository();
        // A missing registry does not count as idle, so a wait on this cannot end before there is
        // one.
        return registry && !registry->busy();
    }
    // Asks the backup manager and not the entry's flag, because the two differ: a registered
    // device that is not mounted is enabled, yet nothing backs it up.
    bool backedUp(const std::string& uid) {
        for (const auto& device : devices_->backupManager()->devices())
            if (device->localID() == uid) return true;
        return false;
    }
    // Counts from the start of the test, as the recorded notifications are not cleared in between.
    size_t posted(const std::string& name) const {
        return std::count_if(notifications_.begin(), notifications_.end(),
                             [&](const platform::Notification& n) { return n.name == name; });
    }

    // Declared before scoped_, which is initialised from it. Both exist before SetUp runs, so the
    // login and the managers already see this table and not the computer's own volumes.
    std::shared_ptr<ListedMountTable> table_ = std::make_shared<ListedMountTable>();
    testsupport::ScopedMountTable scoped_{table_};
    std::string clientId_;
    std::shared_ptr<STVClientManager> clientManager_;
    std::shared_ptr<STVDeviceManager> devices_;
    std::unique_ptr<STVClientAndDeviceManagersMediator> mediator_;
    std::vector<platform::Notification> notifications_;
    platform::NotificationCenter::Token deviceObserver_ = 0;
    // Registered volumes are named after the computer at the service, as in "Travel on " followed
    // by this text.
    const std::string computer_ =
        platform::ComputerName::upperCase(platform::ComputerName::localizedName());
};

}  // namespace

// Covers the four kinds of entry in one list: a volume without registration, a mounted device of
// the account, a device of the account that is elsewhere, and the online store.
TEST_F(DeviceManagerTest, OneListOfMountedVolumesAndTheAccountsDevices) {
    const std::string travel = volumeFolder("Travel");
    const std::string archive = volumeFolder("Archive");
    addServiceDevice("arch-1", "Archive on OLDPC", "WINDOWS_FIXED");
    addServiceDevice("remote-1", "Laptop on OTHER", "WINDOWS_SYSTEM");
    addServiceDevice("store", "Online", "ONLINE");
    // With this database on it, the Archive folder is listed as arch-1 and not as a new volume.
    // Travel has none and gets a UID of its own.
    databaseFor(archive, "arch-1");
    auto archiveVolume = ListedMountTable::volume(2, archive);
    archiveVolume.internal = true;
    table_->listed = {ListedMountTable::volume(1, travel), archiveVolume};
    start();

    // Known only once the manager has listed the volume, so the expected rows are built after
    // start().
    const std::string travelUID = uidAt(travel);
    // A device's backup starts on a thread of its own.
    ASSERT_TRUE(runUntil([&] { return backedUp("arch-1"); }));
    struct Row {
        std::string uid;
        bool mounted, enabled;
        std::string name;
        std::optional<std::string> serverID;
        uint64_t type;
        std::string mountPoint;
        uint64_t totalSize;
    } rows[] = {
        {travelUID, true, false, "Travel", std::nullopt, 4, travel, 0},
        {"arch-1", true, true, "Archive on OLDPC", "arch-1", 3, archive, 0},
        // Not mounted: the service's metrics give the totals.
        {"remote-1", false, true, "Laptop on OTHER", "remote-1", 2, "", 3},
        // The online store is never backed up here; its totals are the registry's.
        {"store", false, false, "Online", "store", 1, "", 3},
    };
    // The rows are looked up one by one, so only the size shows an entry that nobody expected.
    EXPECT_EQ(devices_->deviceList().size(), std::size(rows));
    for (const auto& row : rows) {
        auto e = entry(row.uid);
        ASSERT_TRUE(e) << row.uid;
        EXPECT_EQ(e->mounted(), row.mounted) << row.uid;
        EXPECT_EQ(e->backupEnabled(), row.enabled) << row.uid;
        EXPECT_FALSE(e->scanning()) << row.uid;
        EXPECT_EQ(e->device()->lastKnownName(), row.name) << row.uid;
        EXPECT_EQ(e->device()->serverID(), row.serverID) << row.uid;
        EXPECT_EQ(e->device()->deviceType(), row.type) << row.uid;
        EXPECT_EQ(e->device()->lastKnownMountPoint().value_or(""), row.mountPoint) << row.uid;
        // An entry without backup info is compared as 0, the value the rows of the two mounted
        // volumes carry.
        EXPECT_EQ(e->backupInfo() ? e->backupInfo()->totalBackupSize() : 0, row.totalSize)
            << row.uid;
        // Both conditions are needed: Travel is mounted but not enabled, remote-1 is enabled but
        // not mounted, and only arch-1 is both.
        EXPECT_EQ(backedUp(row.uid), row.mounted && row.enabled) << row.uid;
    }
    // The status is a set of flags, and 0 means that nothing is being configured, waits for the
    // user or is still to be initialised.
    EXPECT_EQ(devices_->deviceConfiguringStatusAndIDOfCurrentDevice(), 0u);
    EXPECT_EQ(devices_->previousConfiguringStatus(), 2) << "a device is backed up already";
    EXPECT_TRUE(clientManager_->currentClient()->isDevicesForClientConfigured());
    EXPECT_GE(posted(STVDeviceManager::kSTVDeviceManagerDeviceListChangedNotification), 1u);

    // An unregistered volume that goes leaves the list; a registered one stays, unmounted.
    table_->change({});
    // Checked without waiting: the list and the backup manager have followed the mount table by
    // the time change() returns.
    EXPECT_FALSE(entry(travelUID));
    ASSERT_TRUE(entry("arch-1"));
    EXPECT_FALSE(entry("arch-1")->mounted());
    EXPECT_FALSE(backedUp("arch-1"));
    table_->change({ListedMountTable::volume(3, travel)});
    EXPECT_NE(uidAt(travel), travelUID) << "a new appearance, a new UID";
}

// Follows one volume through its whole life: listed under a made-up UID, registered under the
// service's id, and then removed from the account while it stays mounted.
TEST_F(DeviceManagerTest, EnablingRegistersTheVolumeAndDisablingRemovesIt) {
    const std::string travel = volumeFolder("Travel");
    table_->listed = {ListedMountTable::volume(1, travel)};
    start();
    const std::string oldUID = uidAt(travel);

    devices_->enableBackupForDeviceWithUID(oldUID);
    // Enabling raises the rate at once. While it is above zero, a new list leaves out devices that
    // are known only from metrics.
    EXPECT_EQ(devices_->backupedDevicesRepository()->suspicionRate(), 2);
    // The registration replaces the made-up UID, so the old entry has to vanish. Waiting for the
    // registry as well makes sure that the database checked below has been written.
    ASSERT_TRUE(runUntil([&] { return !entry(oldUID) && registryIdle(); }));
    const std::string id = uidAt(travel);
    auto registered = entry(id);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->mounted());
    EXPECT_TRUE(registered->backupEnabled());
    EXPECT_EQ(registered->device()->serverID(), id);
    EXPECT_TRUE(runUntil([&] { return backedUp(id); }));
    // The service's name for it arrives with the next list.
    EXPECT_EQ(registered->device()->lastKnownName(), "Travel");
    devices_->updateSomething();
    ASSERT_TRUE(runUntil([&] {
        // The entry is looked up on each poll and not taken from the pointer above, because the
        // new name comes with a refreshed list.
        return entry(id)->device()->lastKnownName() == "Travel on " + computer_ && registryIdle();
    }));
    auto atService = serviceDevices(service, clientId_)[id];
    EXPECT_EQ(atService["name"], "Travel on " + computer_);
    EXPECT_EQ(atService["type"], "WINDOWS_REMOVABLE");
    const std::string database = databaseOn(travel, "account-1");
    EXPECT_EQ(device_testing::sqlite3(database, "SELECT device_id, mount_point FROM device"),
              id + "|" + travel);

    devices_->disableBackupForDeviceWithUID(id);
    // The volume is still mounted, so its entry stays under the same id and is only switched off.
    // Its name falls back from the service's to the volume's own.
    ASSERT_TRUE(runUntil([&] { return !entry(id)->backupEnabled() && registryIdle(); }));
    EXPECT_FALSE(serviceDevices(service, clientId_).contains(id));
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_EQ(entry(id)->device()->lastKnownName(), "Travel");
    EXPECT_FALSE(backedUp(id));
}

// As long as the service has not confirmed the removal, nothing may be lost: the database, the
// device at the service and the backup all have to survive.
TEST_F(DeviceManagerTest, ARefusedRemovalKeepsTheDeviceAndAsksTheUser) {
    const std::string archive = volumeFolder("Archive");
    addServiceDevice("arch-1", "Archive on " + computer_, "WINDOWS_FIXED");
    databaseFor(archive, "arch-1");
    table_->listed = {ListedMountTable::volume(1, archive)};
    start();
    service.command(
        {{"command", "refuseRemoval"}, {"clientId", clientId_}, {"deviceId", "arch-1"}});

    devices_->disableBackupForDeviceWithUID(std::string("arch-1"));
    std::optional<STVError> error;
    std::optional<std::string> current;
    ASSERT_TRUE(runUntil([&] {
        // The call fills current and error each time, so after the wait they hold the values that
        // belong to the waiting state. The mask lets other flags be set too; the exact combination
        // is compared below.
        return devices_->deviceConfiguringStatusAndIDOfCurrentDevice(&current, nullptr, &error) &
               STVDeviceManager::kWaitingForUser;
    }));
    EXPECT_EQ(devices_->deviceConfiguringStatusAndIDOfCurrentDevice(),
              STVDeviceManager::kWaitingForUser | STVDeviceManager::kConfiguringDevice);
    EXPECT_EQ(current, "arch-1");
    ASSERT_TRUE(error);
    // A failed removal is reported as 2, while a device given up as broken is reported as 3.
    EXPECT_EQ(error->code(), 2);
    EXPECT_TRUE(std::filesystem::exists(databaseOn(archive, "account-1")));
    EXPECT_TRUE(serviceDevices(service, clientId_).contains("arch-1"));
    EXPECT_TRUE(entry("arch-1")->backupEnabled());
    EXPECT_TRUE(runUntil([&] { return backedUp("arch-1"); }));

    devices_->cancelUserAction();
    // Cancelling drops the failed removal, which clears both the waiting and the configuring flag.
    ASSERT_TRUE(
        runUntil([&] { return devices_->deviceConfiguringStatusAndIDOfCurrentDevice() == 0; }));
}

TEST_F(DeviceManagerTest, UnmountsAreApprovedAfterTheVolumeWasLetGoAndBrokenDevicesAreReported) {
    const std::string archive = volumeFolder("Archive");
    addServiceDevice("arch-1", "Archive on " + computer_, "WINDOWS_FIXED");
    databaseFor(archive, "arch-1");
    table_->listed = {ListedMountTable::volume(1, archive)};
    start();
    ASSERT_TRUE(runUntil([&] { return backedUp("arch-1"); }));

    // Approving the unmount of a path that is no device leaves the running backup alone.
    EXPECT_TRUE(platform::UnmountApproval::approve(ListedMountTable::volume(9, "/elsewhere")));
    EXPECT_TRUE(backedUp("arch-1"));
    EXPECT_TRUE(platform::UnmountApproval::approve(ListedMountTable::volume(1, archive)));
    // No wait here: the approval may only be given once the backup has let go of the volume, so
    // the device must be gone when approve() returns.
    EXPECT_FALSE(backedUp("arch-1"));

    // The backup manager gave the device up: its backup is disabled and the user told.
    devices_->deviceHasBeenBrokenAndWasRemovedIDOfDevice("arch-1");
    ASSERT_TRUE(runUntil(
        [&] { return posted(STVDeviceManager::kSTVDeviceManagerDeviceErrorNotification) == 1; }));
    // Points into the vector, so it is valid only until the next notification is recorded. The
    // main loop does not run again before the error has been read out of it.
    const platform::Notification* report = nullptr;
    for (const auto& n : notifications_)
        if (n.name == STVDeviceManager::kSTVDeviceManagerDeviceErrorNotification) report = &n;
    auto error = STVError::fromDictionary(
        (*report->userInfo)[STVDeviceManager::kSTVDeviceManagerDeviceErrorNotificationErrorKey]);
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ((*error.userInfo())[kSTVDeviceErrorDeviceNameKey],
              platform::Value("Archive on " + computer_));
    ASSERT_TRUE(runUntil([&] { return registryIdle() && !entry("arch-1")->backupEnabled(); }));
    EXPECT_FALSE(serviceDevices(service, clientId_).contains("arch-1"));
}

// The first opening of a device's database in a run checks the whole file, seconds for a large
// one: the main loop goes on answering (the bus, its timers) meanwhile. The check here waits
// until the main loop has run a task it posts.
TEST_F(DeviceManagerTest, TheDatabaseCheckLeavesTheMainLoopAnswering) {
    const std::string archive = volumeFolder("Archive");
    addServiceDevice("arch-1", "Archive on " + computer_, "WINDOWS_FIXED");
    databaseFor(archive, "arch-1");
    table_->listed = {ListedMountTable::volume(1, archive)};
    struct Seen {
        std::atomic<int> checks{0}, onMainThread{0}, answeredMeanwhile{0};
    };
    // Shared with the check, which may run on another thread and is kept outside this function,
    // hence also the atomic counters.
    auto seen = std::make_shared<Seen>();
    STVCheckedDatabases::replaceCheck([seen](SQLiteDatabase& database) {
        ++seen->checks;
        if (platform::Thread::isMainThread()) ++seen->onMainThread;
        // Held by the posted task as well, since that task can still run after the check has
        // stopped waiting for it.
        auto answered = std::make_shared<std::promise<void>>();
        auto done = answered->get_future();
        platform::RunLoop::main().perform([answered] { answered->set_value(); });
        // Not a time that is judged: a main loop held by the check never answers, and the
        // check goes on after this long so that the test ends.
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++seen->answeredMeanwhile;
        return STVStovariTools::integrityCheckForDatabase(database);
    });
    // Puts the usual check back even when an assertion ends the test early, so that later tests do
    // not run this one.
    struct Restore {
        ~Restore() { STVCheckedDatabases::replaceCheck(nullptr); }
    } restore;

    start();
    ASSERT_TRUE(runUntil([&] { return backedUp("arch-1"); }));
    EXPECT_EQ(seen->checks, 1) << "one check a run, however many connections open the file";
    EXPECT_EQ(seen->onMainThread, 0);
    EXPECT_EQ(seen->answeredMeanwhile, 1);
}

TEST_F(DeviceManagerTest, LoggingOutEmptiesTheListAndStopsTheReport) {
    const std::string travel = volumeFolder("Travel");
    table_->listed = {ListedMountTable::volume(1, travel)};
    start();
    // Checked before the logout so that its absence afterwards shows something.
    ASSERT_TRUE(mediator_->backupStatusManager());
    EXPECT_EQ(devices_->deviceList().size(), 1u);
    clientManager_->logout();
    ASSERT_TRUE(runUntil([&] { return !devices_->client(); }));
    EXPECT_TRUE(devices_->deviceList().empty());
    EXPECT_FALSE(mediator_->backupStatusManager());
    // Without a client there is no registry at all, so code that asks for it has to expect null.
    EXPECT_FALSE(devices_->backupedDevicesRepository());
    EXPECT_FALSE(devices_->commonInfo());
    EXPECT_TRUE(devices_->deviceMetrics().empty());
    // Only this flag is compared, as the status may carry others.
    EXPECT_EQ(
        devices_->deviceConfiguringStatusAndIDOfCurrentDevice() & STVDeviceManager::kNotInitialized,
        STVDeviceManager::kNotInitialized);
}
