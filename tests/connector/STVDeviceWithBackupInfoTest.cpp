/*
 * Tests the entry that joins a device with its flags and an optional backup record. Mutable
 * entries may lack a device, but create, copy and fromDictionary give null without one, so holders
 * of an immutable entry can use its device unchecked. The device is shared by pointer between
 * copies, while the backup record is stored as a snapshot. Encoding nests the dictionaries of both
 * parts, and decoding rebuilds them after a trip through both property list forms.
 */
#include "connector/STVDeviceWithBackupInfo.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"
#include "connector/STVDevice.h"
#include "connector/STVMutableDevice.h"
#include "connector/STVMutableDeviceBackupInfo.h"
#include "connector/STVMutableDeviceWithBackupInfo.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;

namespace {

std::shared_ptr<const STVDevice> device(const char* name) {
    STVMutableDevice device;
    device.setLocalID(std::string("id-") + name);
    device.setLastKnownName(name);
    device.setDeviceType(3);
    // The local record dies with this function; copy() returns a separate immutable record owned
    // by the shared pointer.
    return device.copy();
}

}  // namespace

TEST(STVDeviceWithBackupInfoTest, ImmutableEntriesExistOnlyWithADevice) {
    EXPECT_EQ(STVDeviceWithBackupInfo::create(nullptr), nullptr);

    STVMutableDeviceWithBackupInfo entry;
    EXPECT_EQ(STVDeviceWithBackupInfo::create(&entry), nullptr);
    // copy() can return null here, so a caller has to check it unless the device is known to be
    // set.
    EXPECT_EQ(entry.copy(), nullptr);

    auto disk = device("Disk");
    entry.setDevice(disk);
    entry.setMounted(true);
    auto copy = entry.copy();
    ASSERT_TRUE(copy);
    // Same pointer, not just equal content: a device record handed in as immutable can be shared
    // freely.
    EXPECT_EQ(copy->device().get(), disk.get());
    EXPECT_TRUE(copy->mounted());
    EXPECT_EQ(copy->copy().get(), copy.get());

    // The mutable copy keeps the device pointer but has its own flags, so unmounting it leaves
    // `copy` mounted.
    auto again = copy->mutableCopy();
    EXPECT_EQ(again->device().get(), disk.get());
    again->setMounted(false);
    EXPECT_TRUE(copy->mounted());
}

TEST(STVDeviceWithBackupInfoTest, BackupInfoIsStoredAsASnapshot) {
    auto progress = std::make_shared<STVMutableDeviceBackupInfo>();
    progress->setPercentUploaded(30);
    STVMutableDeviceWithBackupInfo entry;
    entry.setBackupInfo(progress);
    // The caller keeps a mutable pointer to the record it passed in. Had the setter stored that
    // pointer, the entry would now report 90 instead of 30.
    progress->setPercentUploaded(90);
    ASSERT_TRUE(entry.backupInfo());
    EXPECT_EQ(entry.backupInfo()->percentUploaded(), 30);
    // Null is the way to remove a backup record.
    entry.setBackupInfo(nullptr);
    EXPECT_EQ(entry.backupInfo(), nullptr);
}

TEST(STVDeviceWithBackupInfoTest, RoundTripsWithNestedValues) {
    STVMutableDeviceWithBackupInfo full;
    full.setDevice(device("Photos"));
    full.setBackupEnabled(true);
    full.setScanning(true);
    STVMutableDeviceBackupInfo progress;
    progress.setTotalBackupSize(1 << 20);
    progress.setCurrentOperationName("Scan");
    full.setBackupInfo(progress.copy());
    STVMutableDeviceWithBackupInfo bare;
    bare.setDevice(device("Bare"));

    struct Case {
        const STVMutableDeviceWithBackupInfo& entry;
        std::set<std::string> keys;
    } cases[] = {
        {full, {"kDeviceKey", "kMountedKey", "kBackupEnabledKey", "kScanning", "kBackupInfoKey"}},
        {bare, {"kDeviceKey", "kMountedKey", "kBackupEnabledKey", "kScanning"}},
    };
    for (const auto& c : cases) {
        const Value dictionary = c.entry.dictionaryRepresentation();
        EXPECT_EQ(keysOf(dictionary), c.keys);
        EXPECT_EQ(dictionary["kDeviceKey"], c.entry.device()->dictionaryRepresentation());
        for (bool binary : {false, true}) {
            auto read = throughPropertyList(dictionary, binary);
            ASSERT_TRUE(read);
            auto decoded = STVDeviceWithBackupInfo::fromDictionary(*read);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary);
            EXPECT_EQ(decoded->device()->lastKnownName(), c.entry.device()->lastKnownName());
            EXPECT_EQ(decoded->backupInfo() != nullptr, c.entry.backupInfo() != nullptr);
        }
    }
}

TEST(STVDeviceWithBackupInfoTest, DecodingNeedsADeviceAndIgnoresAWrongBackupInfo) {
    const Value deviceDictionary = device("Disk")->dictionaryRepresentation();
    // The device has to be a dictionary directly under its key: no entry, a plain text, a
    // dictionary wrapped in an array and a wrapped root are all refused.
    const Value withoutDevice[] = {
        Value::dictionary({{"kMountedKey", true}}),
        Value::dictionary({{"kDeviceKey", "Disk"}}),
        Value::dictionary({{"kDeviceKey", Value::array({deviceDictionary})}}),
        Value::array({deviceDictionary}),
    };
    for (const auto& input : withoutDevice) {
        EXPECT_EQ(STVDeviceWithBackupInfo::fromDictionary(input), nullptr) << input;
    }

    // Only the device is required. A backup record of the wrong kind is dropped and the entry
    // still decodes, with "Yes" read as false because flags are not parsed from text.
    auto decoded = STVDeviceWithBackupInfo::fromDictionary(Value::dictionary(
        {{"kDeviceKey", deviceDictionary}, {"kBackupInfoKey", 5}, {"kScanning", "Yes"}}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->device()->localID(), "id-Disk");
    EXPECT_EQ(decoded->backupInfo(), nullptr);
    EXPECT_FALSE(decoded->scanning());
}
