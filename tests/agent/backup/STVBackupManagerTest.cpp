/*
 * Checks which devices the backup manager admits, how it removes them, and what it answers for
 * devices it does not hold. The tests build small device records, pass them to a manager made with
 * a test account client, and read the outcome back through the list of devices or the common
 * totals. Most of them never call start, since devices can be added and listed before it. Stopping
 * is final: it empties the manager and bars both a new start and new devices.
 */
#include "agent/backup/STVBackupManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TestEnvironment.h"
#include "agent/backup/STVBackupManagerDelegate.h"
#include "agent/backup/STVDeviceBackupManager.h"
#include "connector/STVMutableDevice.h"
#include "support/AccountClient.h"

namespace {

class BackupManagerTest : public testing_support::SandboxTest {
  protected:
    // Builds the record on a mutable device and hands out a copy, as the manager takes devices
    // that are const. A serverID of nullopt stands for a device that is not registered.
    std::shared_ptr<const STVDevice> device(const std::string& uid, uint64_t type,
                                            std::optional<std::string> serverID,
                                            const std::string& mountPoint = "/Volumes/X") {
        auto device = std::make_shared<STVMutableDevice>();
        device->setLocalID(uid);
        device->setServerID(std::move(serverID));
        device->setDeviceType(type);
        device->setLastKnownMountPoint(mountPoint);
        return device->copy();
    }
    // Sorted, so that expectations do not depend on the order in which the manager lists its
    // devices. Every listed device must have a local ID, as it is dereferenced unchecked.
    std::vector<std::string> uids() {
        std::vector<std::string> result;
        for (const auto& d : manager_->devices()) result.push_back(*d->localID());
        std::sort(result.begin(), result.end());
        return result;
    }

    std::shared_ptr<testsupport::AccountClient> client_ =
        std::make_shared<testsupport::AccountClient>("A");
    // Must follow client_, because members are initialised in the order of their declaration.
    std::shared_ptr<STVBackupManager> manager_ = std::make_shared<STVBackupManager>(client_);
};

}  // namespace

TEST_F(BackupManagerTest, OnlyRegisteredDevicesOfAKnownLocalTypeAreAddedOnce) {
    manager_->addDevice(device("online", 1, "S1"));
    manager_->addDevice(device("untyped", 0, "S2"));
    manager_->addDevice(device("unregistered", 3, std::nullopt));
    manager_->addDevice(device("disk", 3, "S3", "/Volumes/First"));
    // The same local ID again: the first record stays, and its mount point is not updated to the
    // second one.
    manager_->addDevice(device("disk", 3, "S3", "/Volumes/Second"));
    EXPECT_EQ(uids(), std::vector<std::string>{"disk"});
    EXPECT_EQ(manager_->devices().front()->lastKnownMountPoint(), "/Volumes/First");

    // A manager built without an account client admits nothing, not even the device accepted
    // above.
    STVBackupManager withoutClient;
    withoutClient.addDevice(device("disk", 3, "S3"));
    EXPECT_TRUE(withoutClient.devices().empty());
}

TEST_F(BackupManagerTest, RemovingByMountPointTakesEveryDeviceLastSeenThere) {
    manager_->start();
    manager_->addDevice(device("a", 3, "S1", "/Volumes/Shared"));
    manager_->addDevice(device("b", 4, "S2", "/Volumes/Shared"));
    manager_->addDevice(device("c", 4, "S3", "/Volumes/Other"));
    manager_->removeDeviceWithMountPoint("/Volumes/Shared");
    EXPECT_EQ(uids(), std::vector<std::string>{"c"});
    // An unknown ID is ignored and leaves "c" in place for the next call to remove.
    manager_->removeDeviceWithUID(std::string("unknown"));
    manager_->removeDeviceWithUID(std::string("c"));
    EXPECT_TRUE(uids().empty());
}

TEST_F(BackupManagerTest, AnswersForUnknownDevicesAndEmptyTotals) {
    // -1 keeps an unknown device apart from a known one with 0 percent uploaded.
    EXPECT_EQ(manager_->percentUploadedForDeviceWithUID("x"), -1);
    EXPECT_FALSE(manager_->deviceCommInfoForDeviceWithId("x"));
    EXPECT_FALSE(manager_->deviceMetricsDeviceWithId("x"));
    EXPECT_FALSE(manager_->getFolderTreeForDeviceWithUID(std::nullopt));
    EXPECT_FALSE(manager_->isConfigurationUnavailableForDeviceWithID(std::string("x")));

    auto empty = manager_->commonInfo();
    EXPECT_EQ(empty->totalToBackup(), 0);
    EXPECT_EQ(empty->completedSize(), 0);
    EXPECT_FALSE(empty->isReceivingData());
    EXPECT_FALSE(empty->isConfiguring());

    manager_->addDevice(device("disk", 3, "S3"));
    auto waiting = manager_->commonInfo();
    EXPECT_TRUE(waiting->isReceivingData()) << "a device without counters yet";
    // The total is 0 just as with no devices, so only the receiving flag tells the two cases
    // apart.
    EXPECT_EQ(waiting->totalToBackup(), 0);
}

TEST_F(BackupManagerTest, StoppedForGood) {
    manager_->start();
    manager_->addDevice(device("disk", 3, "S3"));
    manager_->stop();
    EXPECT_TRUE(manager_->stoped());
    EXPECT_TRUE(uids().empty());
    manager_->start();
    EXPECT_FALSE(manager_->started());
    manager_->addDevice(device("disk", 3, "S3"));
    EXPECT_TRUE(uids().empty());
}

TEST_F(BackupManagerTest, BrokenReportOfAManagerNotHeldDoesNothing) {
    struct Listener : STVBackupManagerDelegate {
        void deviceHasBeenBrokenAndWasRemovedIDOfDevice(const std::string& uid) override {
            reported.push_back(uid);
        }
        std::vector<std::string> reported;
    } listener;
    manager_->setDelegate(&listener);
    manager_->addDevice(device("disk", 3, "S3"));
    // It has the same local ID as the device held but is a separate object, so a match by ID alone
    // would wrongly remove "disk".
    auto stranger = STVDeviceBackupManager::create(device("disk", 3, "S3"), client_);
    manager_->deviceBackupManagerHasBeenBroken(stranger);
    stranger->invalidate();
    EXPECT_EQ(uids(), std::vector<std::string>{"disk"});
    EXPECT_TRUE(listener.reported.empty());
    // The listener is local to this test while the manager lives on in the fixture, so the pointer
    // is withdrawn before it dangles.
    manager_->setDelegate(nullptr);
}
