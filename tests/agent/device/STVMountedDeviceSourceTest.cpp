/*
 * Checks which mounted volumes become devices, under which UID they are known, and how unmounts
 * are reported and approved. The fixture swaps in a mount table whose volumes are sandbox folders;
 * a test fills its list, starts a source, and then changes the table to make volumes come and go.
 * The source answers with events to the recorder, and its UIDs come from the database on a volume
 * or, lacking a usable one, are made up. Unmount approval is tested apart from this, with an
 * ejector and a receiver alone.
 */
#include "agent/device/STVMountedDeviceSource.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestEnvironment.h"
#include "agent/database/STVDeviceInformationHandler.h"
#include "agent/device/STVDiskEjector.h"
#include "connector/STVMutableDevice.h"
#include "platform/RunLoop.h"
#include "platform/UnmountApproval.h"
#include "support/AccountClient.h"
#include "support/ListedMountTable.h"

using platform::RunLoop;
using platform::Volume;
using testsupport::ListedMountTable;

namespace {

// Writes arrivals and departures into one list, as "+S1" and "-S1", so that a test can compare
// their order as well as their UIDs.
struct Recorder : STVMountedDeviceSourceDelegate {
    void didMountedDeviceWithUID(STVMountedDeviceSource&, const std::string& uid) override {
        events.push_back("+" + uid);
    }
    void didUnmountedDeviceWithUID(STVMountedDeviceSource&, const std::string& uid) override {
        events.push_back("-" + uid);
    }
    std::vector<std::string> events;
};

// Volumes that are folders of a sandbox, listed by a mount table of the test's own.
class MountedDeviceSourceTest : public testing_support::SandboxTest {
  protected:
    std::string folder(const std::string& name, bool withDatabaseFolder = true) {
        std::string path = tmp() + "/" + name;
        // Creating the inner .stovari folder creates the volume's own folder on the way.
        std::filesystem::create_directories(withDatabaseFolder ? path + "/.stovari" : path);
        return path;
    }
    // The account's database on the volume, as a registration leaves it.
    void registerOn(const std::string& mountPoint, const std::string& deviceId) {
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(deviceId);
        device->setServerID(deviceId);
        device->setLastKnownMountPoint(mountPoint);
        device->setSpecificMacFileSystem(true);
        // The handler is dropped at once, since the tests need just the database it leaves. A
        // failed assertion here ends this helper but not the test that called it.
        ASSERT_TRUE(STVDeviceInformationHandler::create(device->copy(), client_, true));
    }
    // Fill table_->listed before calling this, because the volumes present at the start are
    // announced from that list. The delegate is set before the loop runs, and the loop handles
    // what is already queued without waiting, so those arrivals are recorded when the source is
    // returned. Later calls of table_->change need no such loop: their events are checked right
    // after the call.
    std::unique_ptr<STVMountedDeviceSource> start() {
        auto source = std::make_unique<STVMountedDeviceSource>(client_);
        source->setDelegate(&recorder_);
        while (RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::seconds(0)) ==
               RunLoop::RunResult::kHandledSource) {
        }
        return source;
    }

    // Must be declared before scoped_, which is initialised from it; members are built in the
    // order of declaration.
    std::shared_ptr<ListedMountTable> table_ = std::make_shared<ListedMountTable>();
    testsupport::ScopedMountTable scoped_{table_};
    std::shared_ptr<testsupport::AccountClient> client_ =
        std::make_shared<testsupport::AccountClient>("A");
    // The sources hold a pointer to this. As a member of the fixture it outlives them, since they
    // are locals of the test bodies.
    Recorder recorder_;
};

}  // namespace

TEST_F(MountedDeviceSourceTest, WhichVolumesAreDevicesAndHowTheyAreDescribed) {
    // No client or delegate is needed here, as deviceForDisk works on the Volume it is handed.
    STVMountedDeviceSource source;
    const std::string plain = folder("Plain");
    struct Case {
        const char* what;
        std::function<void(Volume&)> shape;
        bool device;
        uint64_t type;
        const char* name;
        bool specific;
    } cases[] = {
        {"internal disk", [](Volume& v) { v.internal = true; }, true, 3, "Plain", true},
        {"removable disk", [](Volume&) {}, true, 4, "Plain", true},
        {"labelled", [](Volume& v) { v.name = "Photos"; }, true, 4, "Photos", true},
        {"vfat stick", [](Volume& v) { v.fileSystemType = "vfat"; }, true, 4, "Plain", false},
        {"start-up volume", [](Volume& v) { v.mountPoint = "/"; }, true, 2, "/", true},
        {"disk image", [](Volume& v) { v.diskImage = true; }, false, 0, "", false},
        {"optical drive", [](Volume& v) { v.optical = true; }, false, 0, "", false},
        {"iso9660", [](Volume& v) { v.fileSystemType = "iso9660"; }, false, 0, "", false},
        {"udf", [](Volume& v) { v.fileSystemType = "udf"; }, false, 0, "", false},
        {"not browsed", [](Volume& v) { v.browsable = false; }, false, 0, "", false},
        {"virtual drive", [](Volume& v) { v.mountPoint = "/home/ann/.local/share/Stovari/sDrive"; },
         false, 0, "", false},
    };
    for (const auto& c : cases) {
        // A fresh volume for each row, so that a row shows the effect of its own change alone.
        // Left unchanged it is the removable disk of type 4. With no label the name comes from the
        // mount point: "Plain" for the folder, but "/" for the start-up volume, which has no last
        // component to use.
        Volume volume = ListedMountTable::volume(1, plain);
        c.shape(volume);
        auto device = source.deviceForDisk(&volume);
        ASSERT_EQ(device != nullptr, c.device) << c.what;
        // Rows that expect no device end here; their type and name are mere fillers.
        if (!device) continue;
        EXPECT_EQ(device->deviceType(), c.type) << c.what;
        EXPECT_EQ(device->lastKnownName(), c.name) << c.what;
        EXPECT_EQ(device->lastKnownMountPoint(), volume.mountPoint) << c.what;
        EXPECT_EQ(device->specificMacFileSystem(), c.specific) << c.what;
        EXPECT_FALSE(device->serverID()) << c.what;
        EXPECT_FALSE(device->readOnly()) << c.what;
    }
    EXPECT_FALSE(source.deviceForDisk(nullptr));
}

TEST_F(MountedDeviceSourceTest, AVolumeIsKnownByItsDatabaseOrElseByANewUIDAtEachAppearance) {
    const std::string known = folder("Known");
    const std::string stranger = folder("Stranger");
    // Registered before the source starts, so the id is already on the volume when it is first
    // seen.
    registerOn(known, "S1");
    table_->listed = {ListedMountTable::volume(1, known), ListedMountTable::volume(2, stranger)};
    auto source = start();
    ASSERT_EQ(source->mountedDeviceUIDs().size(), 2u);
    ASSERT_TRUE(source->mountedDeviceWithUID(std::string("S1")));
    std::string strangerUID;
    // The stranger's UID is made up and cannot be predicted, so it is found as the one that is not
    // S1.
    for (const auto& uid : source->mountedDeviceUIDs())
        if (uid != "S1") strangerUID = uid;
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"+S1", "+" + strangerUID}));

    // Both go, then come back at other places: only the registered one keeps its UID, and
    // its database learns the new mount point.
    recorder_.events.clear();
    table_->change({});
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"-S1", "-" + strangerUID}));
    EXPECT_TRUE(source->mountedDeviceUIDs().empty());
    const std::string moved = tmp() + "/Moved";
    // Moved while unmounted, so the source can recognise the volume by the database inside it, not
    // by its path or by the number in the table, which changes from 1 to 3.
    std::filesystem::rename(known, moved);
    table_->change({ListedMountTable::volume(3, moved), ListedMountTable::volume(4, stranger)});
    ASSERT_TRUE(source->mountedDeviceWithUID(std::string("S1")));
    EXPECT_EQ(source->mountedDeviceWithUID(std::string("S1"))->lastKnownMountPoint(), moved);
    // The stranger is back at the same folder, yet its earlier UID is gone for good: nothing on
    // the volume ties it to that UID.
    EXPECT_FALSE(source->mountedDeviceWithUID(strangerUID));
    // Opening the database anew shows that the new mount point was written to the volume and not
    // just kept in memory.
    auto handler = STVDeviceInformationHandler::create(moved, client_, true);
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->device()->lastKnownMountPoint(), moved);

    // A volume moved while mounted goes away and comes again.
    recorder_.events.clear();
    table_->change({ListedMountTable::volume(3, moved), ListedMountTable::volume(4, tmp())});
    // The volume that stayed where it was causes no event. The size is asserted because the lines
    // below index into the list, and they compare just the sign, as the UID is not known
    // beforehand.
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events[0][0], '-');
    EXPECT_EQ(recorder_.events[1][0], '+');
}

TEST_F(MountedDeviceSourceTest, AfterRegistrationTheVolumeFollowsTheIdInItsDatabase) {
    const std::string volume = folder("Data");
    table_->listed = {ListedMountTable::volume(1, volume)};
    auto source = start();
    ASSERT_EQ(source->mountedDeviceUIDs().size(), 1u);
    const std::string oldUID = source->mountedDeviceUIDs().front();
    EXPECT_FALSE(source->refreshDeviceWithUID(oldUID, {})) << "nothing changed yet";
    EXPECT_FALSE(source->refreshDeviceWithUID(std::string("unknown"), {}));

    registerOn(volume, "S9");
    // The refresh reads the id now in the database, moves the volume from its made-up UID to that
    // id and returns it. Before the registration the same call returned nothing.
    EXPECT_EQ(source->refreshDeviceWithUID(oldUID, {}), "S9");
    EXPECT_FALSE(source->mountedDeviceWithUID(oldUID));
    auto device = source->mountedDeviceWithUID(std::string("S9"));
    ASSERT_TRUE(device);
    // The source leaves the server id unset even though the database holds one.
    EXPECT_FALSE(device->serverID());
    EXPECT_EQ(device->lastKnownName(), "Data");
    EXPECT_EQ(device->deviceType(), 4u);

    // A device the backup manager runs under the same UID is taken as it is.
    auto running = device->mutableCopy();
    running->setServerID(std::string("S9"));
    // The volume already goes by S9, so there is no new UID to return.
    EXPECT_FALSE(source->refreshDeviceWithUID(std::string("S9"), {running->copy()}));
    // The disk moved along: the volume's unmount is still seen under the new UID.
    recorder_.events.clear();
    table_->change({});
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"-S9"});
}

// A stick copied block by block carries the original's database. Whichever mounts second is a
// volume of its own under a fresh UID (also once the other is gone, until it gets an id of its
// own), and each unmount is told under the UID of that mount.
TEST_F(MountedDeviceSourceTest, ACopyOfAVolumeMountedBesideItNeverSharesItsUID) {
    const std::string original = folder("Stick");
    registerOn(original, "S1");
    const std::string copy = tmp() + "/Stick copy";
    // The database is copied too, so both volumes now claim S1.
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    table_->listed = {ListedMountTable::volume(1, original)};
    auto source = start();
    // The original is already mounted and keeps S1; the copy arrives second and has to give way.
    table_->change({ListedMountTable::volume(1, original), ListedMountTable::volume(2, copy)});

    ASSERT_EQ(source->mountedDeviceUIDs().size(), 2u);
    ASSERT_TRUE(source->mountedDeviceWithUID(std::string("S1")));
    EXPECT_EQ(source->mountedDeviceWithUID(std::string("S1"))->lastKnownMountPoint(), original);
    std::string copyUID;
    for (const auto& uid : source->mountedDeviceUIDs())
        if (uid != "S1") copyUID = uid;
    ASSERT_TRUE(source->mountedDeviceWithUID(copyUID));
    EXPECT_EQ(source->mountedDeviceWithUID(copyUID)->lastKnownMountPoint(), copy);
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"+S1", "+" + copyUID}));
    EXPECT_FALSE(source->refreshDeviceWithUID(copyUID, {})) << "the copy took the original's id";

    // The original goes: its own unmount is told, and the copy stays apart.
    recorder_.events.clear();
    table_->change({ListedMountTable::volume(2, copy)});
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"-S1"});
    // S1 is free now, but the copy must not slip into it: whoever knew the original by that UID
    // would take the copy for it.
    EXPECT_FALSE(source->refreshDeviceWithUID(copyUID, {}));
    EXPECT_TRUE(source->mountedDeviceWithUID(copyUID));

    // Registered, the copy follows its own id.
    registerOn(copy, "S2");
    // Its own id replaces the S1 it was copied with, so the refresh that was refused twice now
    // succeeds.
    EXPECT_EQ(source->refreshDeviceWithUID(copyUID, {}), "S2");
    recorder_.events.clear();
    table_->change({});
    EXPECT_EQ(recorder_.events, std::vector<std::string>{"-S2"});
}

TEST_F(MountedDeviceSourceTest, UnmountsAreRefusedAsBusyUntilAReceiverConsents) {
    struct Receiver : STVDiskEjectorEventReceiver {
        bool answer = true;
        std::vector<std::string> asked;
        bool diskShouldBeUnmounted(const Volume& disk) override {
            asked.push_back(disk.mountPoint);
            return answer;
        }
    } receiver;
    Volume disk = ListedMountTable::volume(7, "/media/ann/Stick");
    STVDiskEjector ejector;
    // With no receiver there is nobody to consent, so the answer is no.
    EXPECT_FALSE(platform::UnmountApproval::approve(disk));
    ejector.setEventReceiver(&receiver);
    EXPECT_TRUE(platform::UnmountApproval::approve(disk));
    receiver.answer = false;
    EXPECT_FALSE(platform::UnmountApproval::approve(disk));
    // Two entries, one for the consent and one for the refusal; the first request came before
    // there was a receiver to ask.
    EXPECT_EQ(receiver.asked, (std::vector<std::string>{"/media/ann/Stick", "/media/ann/Stick"}));
    ejector.setEventReceiver(nullptr);
}
