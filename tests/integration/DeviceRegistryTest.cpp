// The device registry against the local test service, with real device databases on volumes
// that are folders of a temporary folder.
#include "agent/device/STVBackupedDeviceRepository.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "DeviceFixture.h"
#include "ServiceFixture.h"
#include "agent/device/PendingRegistration.h"
#include "agent/device/STVBackupedDeviceRepositoryAddDeviceActivity.h"
#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"
#include "platform/ComputerName.h"
#include "platform/ManualScheduler.h"
#include "platform/MountTable.h"
#include "platform/PropertyList.h"
#include "support/ScratchDisk.h"

using namespace device_testing;
using service_testing::runUntil;

namespace {

// Turns the registry's reports into short texts in the order they arrive, which the tests wait for
// and compare. The fixture below gives the registry a Recorder as its delegate and a service
// client. A test then asks for something, which is queued as an activity, and polls until the
// matching text has come and the registry is idle. The registered device itself is kept in stored,
// and a test has to reset it before it waits for another registration.
class Recorder : public STVBackupedDeviceRepositoryDelegate {
  public:
    void backupedDeviceRepositoryDidStartActivity(STVBackupedDeviceRepository&) override {
        events.push_back("start");
    }
    void backupedDeviceRepositoryDidStartNextActivity(STVBackupedDeviceRepository&) override {
        events.push_back("next");
    }
    void backupedDeviceRepositoryUpdatedSuccessfully(STVBackupedDeviceRepository&) override {
        events.push_back("updated");
    }
    void updatedWithError(STVBackupedDeviceRepository&, const STVError& error) override {
        events.push_back("update failed " + std::to_string(error.code()));
    }
    void storedDevice(STVBackupedDeviceRepository&, const std::shared_ptr<const STVDevice>& device,
                      const std::shared_ptr<const STVDevice>& asDevice,
                      const STVFolderTree::Node&) override {
        // Names both ids, because a registration changes the device's local id: a volume stored as
        // uuid-Photos comes back under the id it has at the service.
        events.push_back("stored " + *device->localID() + " as " + *asDevice->localID());
        stored = asDevice;
    }
    void storedDevice(STVBackupedDeviceRepository&, const std::shared_ptr<const STVDevice>& device,
                      const STVError& error) override {
        events.push_back("store failed " + *device->localID() + " " + std::to_string(error.code()));
    }
    void changedFolders(STVBackupedDeviceRepository&, const STVFolderTree::Node&,
                        const std::shared_ptr<const STVDevice>& device) override {
        events.push_back("rules " + *device->localID());
    }
    void changedFoldersForDervice(STVBackupedDeviceRepository&,
                                  const std::shared_ptr<const STVDevice>& device,
                                  const STVError&) override {
        // Leaves the error's code out, unlike the other failures.
        events.push_back("rules failed " + *device->localID());
    }
    void removedDeviceWithID(STVBackupedDeviceRepository&, const std::string& id) override {
        events.push_back("removed " + id);
    }
    void removedDeviceWithID(STVBackupedDeviceRepository&, const std::string& id,
                             const STVError& error) override {
        // The text starts differently from "removed ", so a failed removal is not found by a
        // search for a confirmed one.
        events.push_back("remove failed " + id + " " + std::to_string(error.code()));
    }
    void backupedDeviceRepositoryDidFinishActivity(STVBackupedDeviceRepository&) override {
        // Comes when the queue has run empty, not after each activity: three queued activities are
        // all reported before it.
        events.push_back("idle");
    }
    // Compares whole texts, so a failure is only found together with its code.
    bool saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // Compares the beginning only: "update failed" counts failures with whatever code, "update
    // failed 2" just those whose code starts with 2.
    size_t count(const std::string& prefix) const {
        return std::count_if(events.begin(), events.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> events;
    std::shared_ptr<const STVDevice> stored;
};

// Runs a registry of its own for each test, as client c1 of account-1, and keeps its volumes and
// preferences in one temporary folder.
class DeviceRegistryTest : public service_testing::ServiceTest {
  protected:
    // Registrations note their devices in the user's preferences: the test's own.
    DeviceRegistryTest() {
        environment_.set("HOME", folder_ / "home");
        // By the XDG convention this variable would take precedence over the home folder, and the
        // preferences would end up outside the temporary folder.
        environment_.unset("XDG_CONFIG_HOME");
    }
    void SetUp() override {
        ServiceTest::SetUp();
        // A logout earlier in this process leaves the request service disabled.
        STVService::defaultService().setEnabled(true);
        registry_ = std::make_unique<STVBackupedDeviceRepository>(client);
        registry_->setDelegate(&recorder_);
    }
    void TearDown() override {
        // The registry must not report to the recorder any more while it is being destroyed.
        registry_->setDelegate(nullptr);
        registry_.reset();
    }

    // A mounted volume, not registered: a folder with its hidden database folder.
    std::shared_ptr<const STVDevice> volume(const std::string& name, bool databaseFolder = true) {
        const std::string mountPoint = folder_ / name;
        // Without the hidden folder the device's database cannot be created, which is how a test
        // makes a registration fail.
        std::filesystem::create_directories(databaseFolder ? mountPoint + "/.stovari" : mountPoint);
        auto device = std::make_shared<STVMutableDevice>();
        // Only a local id is set. The missing server id is what makes this an unregistered volume.
        device->setLocalID("uuid-" + name);
        device->setLastKnownMountPoint(mountPoint);
        device->setLastKnownName(name);
        // A volume of this type reaches the service as WINDOWS_REMOVABLE.
        device->setDeviceType(4);
        device->setSpecificMacFileSystem(true);
        return device->copy();
    }
    // storeDevice() only starts the registration, so the result is awaited here. It is then taken
    // out of the recorder, or the next wait would end at once with this device. Returns null when
    // the registration did not finish, so callers check it first.
    std::shared_ptr<const STVDevice> registerVolume(const std::string& name) {
        registry_->storeDevice(volume(name));
        EXPECT_TRUE(runUntil([&] { return recorder_.stored && !registry_->busy(); }));
        auto registered = recorder_.stored;
        recorder_.stored.reset();
        return registered;
    }
    bool idle() const { return !registry_->busy(); }

    // A device of the account at the service, last updated at the UTC text given, that holds
    // one file of 3 bytes.
    void addServiceDevice(const std::string& id, const std::string& type,
                          const std::string& lastUpdate) {
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", id},
                         {"name", id + " disk"},
                         {"type", type},
                         {"lastUpdate", lastUpdate}});
        service.command({{"command", "putFile"},
                         {"clientId", "c1"},
                         {"deviceId", id},
                         {"path", "/a"},
                         {"data", "YWJj"}});
    }
    // Totals of a mounted device as the device manager saves them: 100 bytes in 7 files.
    static std::shared_ptr<const IDeviceBackupInfo> liveTotals() {
        STVMutableDeviceBackupInfo live;
        live.setTotalBackupSize(100);
        live.setTotalBackupFiles(7);
        return live.copy();
    }

    // The order matters: the environment points into the folder, and the registry holds a pointer
    // to the recorder, so each is declared after what it needs and destroyed before it.
    testing_support::TemporaryFolder folder_;
    testing_support::ScopedEnvironment environment_;
    Recorder recorder_;
    std::unique_ptr<STVBackupedDeviceRepository> registry_;
};

STVFolderTree::Node node(const std::string& path, int type, bool excluded = false) {
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(path);
    tree->setType(type);
    // Selected follows from the other two values: a node of type 0 is selected unless it is
    // excluded, and nodes of types 1 and 2 are not.
    tree->setSelected(type == 0 && !excluded);
    tree->setExcluded(excluded);
    return tree;
}

}  // namespace

TEST_F(DeviceRegistryTest, ListPrefersNewerLiveTotalsAndListsDevicesKnownOnlyFromMetrics) {
    // Fixes the state of the status report that the registry goes by when it refreshes. With 4 the
    // list is fetched; with 3 the refresh fails with a network error, as the retry test shows.
    FixedReport report(4);
    for (auto [id, type, updated] : {std::tuple{"old", "WINDOWS_FIXED", "2020-01-01T00:00:00"},
                                     std::tuple{"fresh", "WINDOWS_FIXED", "2100-01-01T00:00:00"},
                                     std::tuple{"store", "ONLINE", "2020-01-01T00:00:00"}}) {
        addServiceDevice(id, type, updated);
    }
    // Both totals are dated with the present, which lies between the two update times given above.
    // So old keeps the 100 bytes in 7 files, and fresh gets the service's 3 bytes in 1 file.
    registry_->saveDeviceBackupInfo(liveTotals(), "old");
    registry_->saveDeviceBackupInfo(liveTotals(), "fresh");
    auto& remote = STVRemoteBackupStatusRepository::sharedRepository();
    auto metrics = std::make_shared<STVDeviceMetrics>();
    metrics->setDevice_id(std::string("elsewhere"));
    // The service does not know this device, so its metrics are all there is: the list takes its
    // name as well as its place from the mount point.
    metrics->setMount_point(std::string("/media/other"));
    metrics->setName(std::string(""));
    metrics->backup_size = 5;
    remote.setDeviceMetrics(metrics, "elsewhere");
    // Has metrics but no mount point, and is expected in neither of the two lists.
    auto noMountPoint = std::make_shared<STVDeviceMetrics>();
    noMountPoint->setDevice_id(std::string("nowhere"));
    remote.setDeviceMetrics(noMountPoint, "nowhere");
    remote.applyChanges();

    // A rate of 1 lasts for one list. The first refresh leaves out the device known only from
    // metrics, and the second brings it in although the rate is not set again.
    registry_->setSuspicionRate(1);
    registry_->updateList();
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("updated") && idle(); }));
    EXPECT_EQ(registry_->UIDsOfAllBackupedDevices(),
              (std::vector<std::string>{"fresh", "old", "store"}))
        << "metrics are not trusted right after a device was enabled";

    // Otherwise the wait below would already be satisfied by the first refresh.
    recorder_.events.clear();
    registry_->updateList();
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("updated") && idle(); }));
    // The ids come sorted and not in the order the devices were added.
    EXPECT_EQ(registry_->UIDsOfAllBackupedDevices(),
              (std::vector<std::string>{"elsewhere", "fresh", "old", "store"}));
    EXPECT_TRUE(registry_->initialized());

    struct Expected {
        const char* id;
        const char* name;
        uint64_t type;
        uint64_t size, files;
    } expected[] = {
        {"old", "old disk", 3, 100, 7},    // saved after the service's last update
        {"fresh", "fresh disk", 3, 3, 1},  // the service updated it since
        {"store", "store disk", 1, 3, 1},
        {"elsewhere", "/media/other", 0, 5, 0},
    };
    for (const auto& e : expected) {
        auto device = registry_->restoreDeviceForUID(std::string(e.id));
        auto info = registry_->backupInfoForDeviceWithUID(std::string(e.id));
        ASSERT_TRUE(device && info) << e.id;
        EXPECT_EQ(device->serverID(), e.id);
        EXPECT_EQ(device->lastKnownName(), e.name) << e.id;
        EXPECT_EQ(device->deviceType(), e.type) << e.id;
        EXPECT_EQ(info->totalBackupSize(), e.size) << e.id;
        EXPECT_EQ(info->totalBackupFiles(), e.files) << e.id;
    }
    EXPECT_EQ(registry_->restoreDeviceForUID(std::string("elsewhere"))->lastKnownMountPoint(),
              "/media/other");
}

// Saved totals are dated with the instant they were saved, which the service's update instants
// (UTC texts) are compared with: in a zone east or west of UTC, a device updated at the service
// an hour before the totals were saved keeps them, one updated an hour after gets the service's.
TEST_F(DeviceRegistryTest, SavedTotalsAndTheServicesUpdatesCompareAsInstantsInAnyZone) {
    FixedReport report(4);
    // Uses gmtime_r, so the text is in UTC whatever zone the test has set.
    const auto utcText = [](std::chrono::system_clock::time_point instant) {
        const time_t seconds = std::chrono::system_clock::to_time_t(instant);
        struct tm parts {};
        gmtime_r(&seconds, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        return std::string(text);
    };
    // One zone on either side, because a mix-up of local time and UTC shows in only one direction
    // each. At 12:00 UTC it is 22:00 in the east, so totals saved now would seem newer than an
    // update at 13:00 UTC. In the west it is 02:00, and they would seem older than an update at
    // 11:00 UTC.
    const struct {
        const char* name;
        const char* zone;  // POSIX form: the offset is west of UTC
    } zones[] = {{"east", "<+10>-10"}, {"west", "<-10>+10"}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        testing_support::ScopedEnvironment environment;
        environment.set("TZ", z.zone);
        // The C library has to be told to read the changed variable. The call after the loop does
        // the same once the last scope has put the old zone back.
        tzset();
        const auto now = std::chrono::system_clock::now();
        // The ids carry the zone's name because the devices of the first pass are still at the
        // service during the second.
        const std::string before = std::string(z.name) + "-updated-before";
        const std::string after = std::string(z.name) + "-updated-after";
        addServiceDevice(before, "WINDOWS_FIXED", utcText(now - std::chrono::hours(1)));
        addServiceDevice(after, "WINDOWS_FIXED", utcText(now + std::chrono::hours(1)));
        registry_->saveDeviceBackupInfo(liveTotals(), before);
        registry_->saveDeviceBackupInfo(liveTotals(), after);
        recorder_.events.clear();
        registry_->updateList();
        ASSERT_TRUE(runUntil([&] { return recorder_.saw("updated") && idle(); }));
        const auto saved = registry_->backupInfoForDeviceWithUID(before);
        const auto listed = registry_->backupInfoForDeviceWithUID(after);
        ASSERT_TRUE(saved && listed);
        EXPECT_EQ(saved->totalBackupFiles(), 7u) << "the saved totals are newer";
        EXPECT_EQ(listed->totalBackupFiles(), 1u) << "the service's totals are newer";
    }
    tzset();
}

TEST_F(DeviceRegistryTest, AFailedFirstRefreshWaitsAndRetriesItselfUntilTheUserIsTold) {
    FixedReport report(3);  // the report's first cycles failed: the service's network error
    auto clock = std::make_shared<platform::ManualScheduler>();
    // Time only moves when the test advances it, so the waits take no real time and the test can
    // stop just short of a retry.
    registry_->setScheduler(clock);
    registry_->updateList();
    // A refresh that keeps failing runs again 20 s after each failure, and not before.
    for (std::size_t failures = 1; failures <= 3; ++failures) {
        // Waits for the timer as well as for the report, since the steps below need a retry that
        // is already scheduled.
        ASSERT_TRUE(runUntil([&] {
            return recorder_.count("update failed 2") == failures && !clock->pending().empty();
        }));
        ASSERT_EQ(clock->pending().size(), 1u);
        EXPECT_EQ(clock->pending()[0].dueIn, STVBackupedDeviceRepository::kAutoretryInterval);
        // One millisecond before the interval is over nothing may have happened: the same number
        // of failures, and the timer still pending.
        clock->advance(STVBackupedDeviceRepository::kAutoretryInterval -
                       std::chrono::milliseconds(1));
        EXPECT_EQ(recorder_.count("update failed 2"), failures);
        EXPECT_EQ(clock->pending().size(), 1u);
        // This last millisecond starts the retry. It is left out after the third failure, so that
        // one timer is still pending when the user is told below. Three failures therefore mean
        // two retries.
        if (failures < 3) clock->advance(std::chrono::milliseconds(1));
    }
    EXPECT_GE(report.networkErrorsProcessed, 2) << "each retry clears the report's failure";

    std::optional<STVError> error;
    ASSERT_TRUE(registry_->isWaitedForUserAction(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kSTVDeviceErrorDomain);
    EXPECT_EQ(error->code(), 4);
    // A refresh concerns the whole list, so there is no device to name, and the error is marked as
    // a network error instead.
    EXPECT_FALSE((*error->userInfo()).find(kSTVDeviceErrorDeviceNameKey));
    EXPECT_EQ((*error->userInfo())[kSTVDeviceErrorIsNetworkPropertyKey], platform::Value(true));
    // The failed refresh remains the current activity while it waits.
    EXPECT_TRUE(registry_->busy());

    // From here the retry is no longer automatic: the pending timer is dropped. Five minutes would
    // have been time for 15 intervals of 20 seconds, yet no further failure may be counted.
    registry_->userNotifiedAboutWaitingOfAction();
    const size_t failures = recorder_.count("update failed");
    EXPECT_TRUE(clock->pending().empty()) << "the user decides now";
    clock->advance(std::chrono::minutes(5));
    EXPECT_EQ(recorder_.count("update failed"), failures);
    registry_->updateList();  // dropped while waiting
    EXPECT_TRUE(registry_->isWaitedForUserAction());

    registry_->cancelCurrentActivity();
    EXPECT_FALSE(registry_->isWaitedForUserAction());
    // Tells that the error was dealt with by the user. The next refresh that is asked for takes
    // this back, as checked below.
    EXPECT_TRUE(registry_->initializationErrorProcessed());
    ASSERT_TRUE(runUntil([&] { return idle(); }));

    // Once a list has come, a failed refresh neither waits nor raises an error.
    report.state = 4;
    registry_->updateList();
    EXPECT_FALSE(registry_->initializationErrorProcessed());
    ASSERT_TRUE(runUntil([&] { return registry_->initialized() && idle(); }));
    // The service answers this one request with a fault, which is reported as 3, whereas the
    // network error above was 2.
    service.inject({{"operation", "getDeviceList"}, {"action", "fault"}, {"description", "No"}});
    registry_->updateList();
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("update failed 3") && idle(); }));
    EXPECT_FALSE(registry_->isWaitedForUserAction());
}

TEST_F(DeviceRegistryTest, RegistrationNamesTheVolumeAfterTheComputerAndCreatesItsDatabase) {
    FixedReport report(4);
    // registerVolume() describes the volume a second time from the same name. The folder already
    // exists then, and this copy serves to compare the mount point.
    auto photos = volume("Photos");
    auto registered = registerVolume("Photos");
    ASSERT_TRUE(registered);
    const std::string id = *registered->serverID();
    // The id given by the service replaces the volume's own local id, and both ids are the same
    // from then on.
    EXPECT_EQ(registered->localID(), id);
    EXPECT_EQ(registered->lastKnownMountPoint(), photos->lastKnownMountPoint());

    auto atService = serviceDevices(service, "c1")[id];
    EXPECT_EQ(atService["name"], "Photos on " + platform::ComputerName::upperCase(
                                                    platform::ComputerName::localizedName()));
    EXPECT_EQ(atService["type"], "WINDOWS_REMOVABLE");
    EXPECT_EQ(requestsOf(service, "setDeviceBackupRules"), 0u) << "no tree, no rules";
    EXPECT_EQ(sqlite3(databaseOn(*photos->lastKnownMountPoint(), "account-1"),
                      "SELECT device_id, account_id FROM device"),
              id + "|account-1");
    EXPECT_EQ(registry_->UIDsOfAllBackupedDevices(), std::vector<std::string>{id});
    // The registration itself brings no totals, so there is no info for the device yet.
    EXPECT_FALSE(registry_->backupInfoForDeviceWithUID(id));

    // Registering it again (it has a server id now) changes the same device.
    registry_->storeDevice(registered);
    // registerVolume() has emptied stored, so this waits for the second registration.
    ASSERT_TRUE(runUntil([&] { return recorder_.stored && idle(); }));
    EXPECT_EQ(serviceDevices(service, "c1").size(), 1u);
}

// The tree reaches the registry while the volume is still being registered and has to go out
// together with it.
TEST_F(DeviceRegistryTest, ATreeGivenDuringRegistrationGoesOutWithTheUsersExclusions) {
    FixedReport report(4);
    auto music = volume("Music");
    const std::string top = *music->lastKnownMountPoint();
    auto tree = node(top, 2);
    // Only partly selected: the folder itself is of type 2, and the folder below it is excluded by
    // the user.
    auto year = node(top + "/2012", 2);
    year->addChild(node(top + "/2012/Raw", 0, true));
    tree->addChild(node(top + "/Docs", 0));
    tree->addChild(year);

    registry_->storeDevice(music);
    // Nothing has run the main loop since storeDevice(), and the volume has no server id yet, so
    // the tree is matched by the local id.
    registry_->changeFolders(tree, music->localID());  // the registration is still running
    ASSERT_TRUE(runUntil([&] { return recorder_.stored && idle(); }));
    EXPECT_FALSE(recorder_.saw("rules " + *recorder_.stored->localID()))
        << "the rules went with the registration, not as an activity of their own";
    const std::string rules = serviceDevices(service, "c1")[*recorder_.stored->localID()]["rules"];
    // The paths are relative to the volume, and its top folder has no rule of its own. A folder
    // comes before those inside it, and neighbours keep the order in which they were added.
    EXPECT_EQ(ruleValues(rules, "backupRoot"),
              (std::vector<std::string>{"/Docs", "/2012", "/2012/Raw"}));
    EXPECT_EQ(ruleValues(rules, "order"), (std::vector<std::string>{"0", "1", "2"}));
    // The flag is the opposite of the node's selection: Docs is selected and goes out with false,
    // while 2012 and Raw are not selected and go out with true.
    EXPECT_EQ(ruleValues(rules, "exclude"), (std::vector<std::string>{"false", "true", "true"}))
        << "an excluded folder never goes out as included";
    EXPECT_EQ(ruleValues(rules, "fscrId").size(), 3u);

    // A new tree for the registered device is an activity of its own.
    registry_->changeFolders(node(top, 1), recorder_.stored->localID());
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("rules " + *recorder_.stored->localID()); }));
    // An id that belongs to no known device starts no activity.
    registry_->changeFolders(tree, std::string("neither registered nor registering"));
    EXPECT_FALSE(registry_->busy());
}

// The activity fails on the volume before it reaches the service, so that a retry leads to one
// registration and not two.
TEST_F(DeviceRegistryTest, ARetryAfterAFailedDatabaseCreationDoesNotRegisterAgain) {
    FixedReport report(4);
    auto cold = volume("Cold", false);  // no database folder yet: the database cannot be made
    registry_->storeDevice(cold);
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("store failed uuid-Cold 1"); }));
    std::optional<STVError> error;
    ASSERT_TRUE(registry_->isWaitedForUserAction(&error));
    EXPECT_EQ((*error->userInfo())[kSTVDeviceErrorDeviceNameKey], platform::Value("Cold"));
    // The failure lies with the volume, so it is not marked as a network error.
    EXPECT_FALSE((*error->userInfo()).find(kSTVDeviceErrorIsNetworkPropertyKey));
    // The failed registration remains the current activity, which is what the retry below repeats.
    EXPECT_EQ(registry_->deviceIDWhichIsConfiguringNow(), "uuid-Cold");
    EXPECT_EQ(requestsOf(service, "setDevice"), 0u) << "the service hears of it only once it "
                                                       "can have its database";

    // Removes the cause of the failure. The same activity then runs through without another
    // storeDevice().
    std::filesystem::create_directories(*cold->lastKnownMountPoint() + "/.stovari");
    registry_->retryCurrentActivity();
    ASSERT_TRUE(runUntil([&] { return recorder_.stored && idle(); }));
    EXPECT_EQ(requestsOf(service, "setDevice"), 1u);
    auto devices = serviceDevices(service, "c1");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.begin().key(), *recorder_.stored->serverID());
    EXPECT_EQ(sqlite3(databaseOn(*cold->lastKnownMountPoint(), "account-1"),
                      "SELECT device_id FROM device"),
              *recorder_.stored->serverID());
}

// The agent stopped while setDevice was on its way and the service registered the volume: the
// next registration takes that device. A device of the same name that existed before (another
// volume with the same label) is never taken for it.
TEST_F(DeviceRegistryTest, ARegistrationCutShortIsAdoptedNotRepeated) {
    FixedReport report(4);
    // Tape stands for a call that reached the service before the agent stopped, Reel for one that
    // did not.
    for (const std::string label : {"Tape", "Reel"}) {
        SCOPED_TRACE(label);
        auto disk = volume(label);
        const std::string database = databaseOn(*disk->lastKnownMountPoint(), "account-1");
        const std::string name =
            STVBackupedDeviceRepositoryAddDeviceActivity::registrationName(label);
        // A device with exactly the name the registration will use, but there before it.
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", label + "-before"},
                         {"name", name},
                         {"type", "WINDOWS_REMOVABLE"}});
        // The record lists the devices that had this name beforehand. A device of the name that is
        // not in the list must have come from the interrupted call: Tape-made is adopted, while
        // Tape-before and Reel-before are not.
        ASSERT_TRUE(PendingRegistration::write(
            database, {name,
                       {label + "-before"},
                       PendingRegistration::volumeAt(*disk->lastKnownMountPoint())}));
        const bool interruptedCallArrived = label == "Tape";
        if (interruptedCallArrived) {
            service.command({{"command", "addDevice"},
                             {"clientId", "c1"},
                             {"deviceId", label + "-made"},
                             {"name", name},
                             {"type", "WINDOWS_REMOVABLE"}});
        }
        // Taken after the preparations, so that the comparisons below measure only what
        // storeDevice() causes.
        const size_t registrations = requestsOf(service, "setDevice");
        const size_t devices = serviceDevices(service, "c1").size();

        registry_->storeDevice(disk);
        ASSERT_TRUE(runUntil([&] { return recorder_.stored && idle(); }));
        const std::string id = *recorder_.stored->serverID();
        recorder_.stored.reset();
        if (interruptedCallArrived) {
            EXPECT_EQ(id, label + "-made");
            EXPECT_EQ(requestsOf(service, "setDevice"), registrations);
            EXPECT_EQ(serviceDevices(service, "c1").size(), devices);
        } else {
            // The only device of the name is one the record already knows, so a new one is
            // registered.
            EXPECT_NE(id, label + "-before");
            EXPECT_EQ(requestsOf(service, "setDevice"), registrations + 1);
        }
        EXPECT_EQ(sqlite3(database, "SELECT device_id FROM device"), id);
        // The record has done its work once the database holds the id, and must not influence a
        // later registration.
        EXPECT_FALSE(std::filesystem::exists(PendingRegistration::pathForDatabase(database)));
    }
}

// A stick handed over by someone else: an exfat disk, where every file is the mounting
// user's, with a registration record planted where the stick's database goes. Whatever the
// record says, no device of the account is taken for it (the account holds a volume just
// added on another computer, and a device of the stick's own name, each without files): the
// stick is registered anew. Only a record of its own registration, written for this volume
// under its name, is adopted.
TEST_F(DeviceRegistryTest, ARecordPlantedOnAStickAdoptsNothing) {
    FixedReport report(4);
    testsupport::ScratchDisk disk(testsupport::ScratchDisk::FileSystem::exfat, folder_ / "Stick");
    // The disk image needs support from the system. Where that is missing the test is skipped and
    // does not fail.
    if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
    // exfat stores no permissions, so the mount options decide them, and they have to be set
    // before mounting.
    disk.setOptions("umask=022");
    ASSERT_TRUE(disk.mount()) << disk.why();
    // The file system as the system names it: its UUID and label.
    std::string uuid, label;
    // The records below have to carry the UUID and label exactly as the system reports them, so
    // they are read back from the mount table.
    for (const auto& mounted : platform::MountTable::current()->volumes()) {
        if (mounted.mountPoint != disk.path()) continue;
        uuid = mounted.uuid;
        label = mounted.name;
    }
    auto stick = std::make_shared<STVMutableDevice>();
    stick->setLocalID("uuid-Stick");
    stick->setLastKnownMountPoint(disk.path());
    stick->setLastKnownName(label.empty() ? "Stick" : label);
    stick->setDeviceType(4);
    stick->setSpecificMacFileSystem(false);
    const std::string name =
        STVBackupedDeviceRepositoryAddDeviceActivity::registrationName(stick->lastKnownName());
    // On this stick the database lies at the top level and not in a hidden folder. The record lies
    // beside it, under the same name with a suffix.
    const std::string database = disk.path() + "/Stovari-Account-account-1.db";
    const std::string record = database + "-registration";

    // Each of the first three records lacks one condition: the stick's name, a volume at all, or
    // the right UUID. The last meets them all, which also shows that a record written in this way
    // is read, so the others are not passed over because of their form.
    struct Case {
        const char* what;
        std::string target;  // the name of the account's device the record may steer into
        std::string name;    // the record's
        std::optional<std::pair<std::string, std::string>> volume;  // its UUID and label
        bool adopted;
    } cases[] = {
        {"naming another device", "Holiday on OTHER-PC", "Holiday on OTHER-PC",
         std::pair{uuid, label}, false},
        {"of an earlier version, naming no volume", name, name, std::nullopt, false},
        {"written for another file system", name, name, std::pair{"9F8E-7D6C", label}, false},
        {"its own", name, name, std::pair{uuid, label}, true},
    };
    // Devices with the stick's name pile up from case to case. Listing the earlier ones leaves the
    // current target as the only candidate: the second record knows target-1 and the device
    // registered in the first case, but not target-2.
    std::vector<std::string> known;  // devices of the stick's name that a record knows of
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = "target-" + std::to_string(++number);
        service.command({{"command", "addDevice"},
                         {"clientId", "c1"},
                         {"deviceId", target},
                         {"name", c.target},
                         {"type", "WINDOWS_REMOVABLE"}});
        platform::Value::Array ids;
        for (const auto& id : known) ids.emplace_back(id);
        platform::Value::Dictionary planted{{"name", c.name}, {"knownDeviceIds", ids}};
        // Without a volume both keys are left out altogether.
        if (c.volume) {
            planted.emplace("volumeUUID", c.volume->first);
            planted.emplace("volumeLabel", c.volume->second);
        }
        // The stream is a temporary, so the record is written and closed at the end of this
        // statement, before the registration looks for it.
        std::ofstream(record, std::ios::trunc)
            << platform::plist::toXml(platform::Value(planted)).value_or("");
        const size_t registrations = requestsOf(service, "setDevice");

        registry_->storeDevice(stick->copy());
        ASSERT_TRUE(runUntil([&] { return recorder_.stored && idle(); }));
        const std::string id = *recorder_.stored->serverID();
        recorder_.stored.reset();
        if (c.adopted) {
            EXPECT_EQ(id, target);
            EXPECT_EQ(requestsOf(service, "setDevice"), registrations);
        } else {
            EXPECT_NE(id, target) << "the stick went into a device of the account";
            EXPECT_EQ(requestsOf(service, "setDevice"), registrations + 1);
        }
        EXPECT_EQ(sqlite3(database, "SELECT device_id FROM device"), id);
        // The record is gone in all cases, whether it was adopted or not.
        EXPECT_FALSE(std::filesystem::exists(record));
        known.insert(known.end(), {target, id});
        // The stick as it was handed over, its database not made yet.
        for (const auto& file : {database, database + "-journal", database + ".backup"})
            std::filesystem::remove(file);
    }
}

TEST_F(DeviceRegistryTest, OnlyAConfirmedRemovalDeletesTheDatabase) {
    FixedReport report(4);
    auto kept = registerVolume("Kept");
    auto gone = registerVolume("Gone");
    ASSERT_TRUE(kept && gone);
    const std::string keptDatabase = databaseOn(*kept->lastKnownMountPoint(), "account-1");
    const std::string goneDatabase = databaseOn(*gone->lastKnownMountPoint(), "account-1");

    // Only this one device is refused, so the second removal can show what a confirmed one does.
    service.command(
        {{"command", "refuseRemoval"}, {"clientId", "c1"}, {"deviceId", *kept->serverID()}});
    registry_->forgetDevice(kept);
    ASSERT_TRUE(runUntil([&] { return recorder_.count("remove failed") == 1; }));
    EXPECT_TRUE(std::filesystem::exists(keptDatabase));
    EXPECT_TRUE(serviceDevices(service, "c1").contains(*kept->serverID()));
    // The registry still knows the device after the failure, as does the service.
    EXPECT_TRUE(registry_->restoreDeviceForUID(kept->localID()));
    std::optional<STVError> error;
    ASSERT_TRUE(registry_->isWaitedForUserAction(&error));
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ((*error->userInfo())[kSTVDeviceErrorDeviceNameKey], platform::Value("Kept"));

    // The removal waiting behind it runs once the user cancels the failed one.
    registry_->forgetDevice(gone);
    // Removals asked for during the wait are kept in the queue, unlike a refresh, which is
    // dropped. Cancelling ends the failed one and lets the next begin.
    registry_->cancelCurrentActivity();
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("removed " + *gone->localID()); }));
    EXPECT_FALSE(std::filesystem::exists(goneDatabase));
    EXPECT_FALSE(serviceDevices(service, "c1").contains(*gone->serverID()));
    EXPECT_FALSE(registry_->restoreDeviceForUID(gone->localID()));

    // Without a server id nothing is sent, deleted or reported.
    auto unregistered = volume("Loose");
    const size_t removals = requestsOf(service, "removeDevice");
    // The comparison at the end covers the whole list of events, so it has to start empty.
    recorder_.events.clear();
    registry_->forgetDevice(unregistered);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_EQ(requestsOf(service, "removeDevice"), removals);
    // There is nothing to send, so the activity is already over when its start is reported, and
    // the end comes first.
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"idle", "start"}));
}

TEST_F(DeviceRegistryTest, ActivitiesRunOneAtATimeInTheOrderAskedFor) {
    FixedReport report(4);
    // The device has to exist at the service for its removal to be confirmed.
    service.command({{"command", "addDevice"},
                     {"clientId", "c1"},
                     {"deviceId", "old"},
                     {"name", "Old"},
                     {"type", "WINDOWS_FIXED"}});
    auto old = std::make_shared<STVMutableDevice>();
    old->setLocalID(std::string("old"));
    old->setServerID(std::string("old"));
    old->setLastKnownName(std::string("Old"));
    registry_->storeDevice(volume("One"));
    registry_->storeDevice(volume("Two"));
    registry_->forgetDevice(old->copy());
    EXPECT_EQ(registry_->deviceIDWhichIsConfiguringNow(), "uuid-One");
    // The running activity is part of the list, in front of those that wait behind it.
    EXPECT_EQ(registry_->deviceIDsWhichWillBeConfigured(),
              (std::vector<std::string>{"uuid-One", "uuid-Two", "old"}));
    // The registry reports this after the last queued activity, so all three results are there.
    ASSERT_TRUE(runUntil([&] { return recorder_.saw("idle"); }));
    std::vector<std::string> results;
    for (const auto& event : recorder_.events)
        if (event.rfind("stored", 0) == 0 || event.rfind("removed", 0) == 0)
            results.push_back(event.substr(0, event.find(" as ")));
    EXPECT_EQ(results,
              (std::vector<std::string>{"stored uuid-One", "stored uuid-Two", "removed old"}));
    EXPECT_FALSE(registry_->deviceIDsWhichWillBeConfigured());

    registry_->storeDevice(volume("Three"));
    // Takes effect at once: the registry is idle without the main loop having run.
    registry_->cancelAll();
    EXPECT_FALSE(registry_->busy());
}
