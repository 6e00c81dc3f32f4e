/*
 * Exercises the device record and its mutable subclass through encoding, decoding and copying.
 * Records built by `photos` are written to dictionaries, sent through both property list forms and
 * decoded again, while hand-made dictionaries probe entries of the wrong kind. `OtherDevice`
 * stands for a foreign IDevice, to show that the copying constructor takes values which the setter
 * and the decoder would not. The last part follows object identity: which copies are new objects
 * and which are shared.
 */
#include "connector/STVDevice.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"
#include "connector/STVMutableDevice.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;

namespace {

// A record with each field set, the name holding a character outside ASCII so that the encodings
// are tested too. It is a fresh object per call, so a case may change its own without touching the
// others.
std::shared_ptr<STVMutableDevice> photos() {
    auto device = std::make_shared<STVMutableDevice>();
    device->setLocalID("6F1C0E2A-1111-4C1B-9D1E-ABCDEF012345");
    device->setServerID("812");
    device->setLastKnownMountPoint("/media/alice/Photos");
    device->setLastKnownName("Photos ✓");
    device->setDeviceType(4);
    device->setSpecificMacFileSystem(true);
    device->setReadOnly(true);
    return device;
}

// A record from some other source, which may report any type.
struct OtherDevice : IDevice {
    // The getters return references, so the texts must live in the object; `none` serves the three
    // that are unset.
    std::optional<std::string> id = "x";
    const std::optional<std::string>& localID() const override { return id; }
    const std::optional<std::string>& serverID() const override { return none; }
    const std::optional<std::string>& lastKnownMountPoint() const override { return none; }
    const std::optional<std::string>& lastKnownName() const override { return none; }
    // Outside the range 0 to 5 that the setter and the decoder let through.
    uint64_t deviceType() const override { return 9; }
    bool specificMacFileSystem() const override { return false; }
    bool readOnly() const override { return true; }
    Value dictionaryRepresentation() const override { return {}; }
    std::optional<std::string> none;
};

}  // namespace

TEST(STVDeviceTest, DictionaryCarriesObjectsWhenSetAndNumbersAlways) {
    struct Case {
        const char* what;
        std::shared_ptr<STVDevice> device;
        std::set<std::string> keys;
    } cases[] = {
        {"full",
         photos(),
         {"kLocalIDKey", "kServerIDKey", "kMountPointKey", "kNameKey", "kDeviceTypeKey",
          "kSpecificMacFileSystem", "kReadOnly"}},
        {"plain",
         std::make_shared<STVDevice>(),
         {"kDeviceTypeKey", "kSpecificMacFileSystem", "kReadOnly"}},
        {"unregistered",
         [] {
             // Clearing one text removes just its key, which leaves six of the seven.
             auto device = photos();
             device->setServerID(std::nullopt);
             return device;
         }(),
         {"kLocalIDKey", "kMountPointKey", "kNameKey", "kDeviceTypeKey", "kSpecificMacFileSystem",
          "kReadOnly"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value dictionary = c.device->dictionaryRepresentation();
        EXPECT_EQ(keysOf(dictionary), c.keys);
        // The type must be stored as an integer and the flag as a boolean; a flag written as 0 or
        // 1 would fail here before any property list is involved.
        EXPECT_TRUE(dictionary[STVDevice::kDeviceTypeKey].isInteger());
        EXPECT_TRUE(dictionary[STVDevice::kReadOnly].isBool());
        for (bool binary : {false, true}) {
            auto read = throughPropertyList(dictionary, binary);
            ASSERT_TRUE(read);
            auto decoded = STVDevice::fromDictionary(*read);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary);
            // Read through the getters as well, because a field lost in both directions would
            // leave the two dictionaries equal.
            EXPECT_EQ(decoded->serverID(), c.device->serverID());
            EXPECT_EQ(decoded->lastKnownName(), c.device->lastKnownName());
            EXPECT_EQ(decoded->deviceType(), c.device->deviceType());
            EXPECT_EQ(decoded->specificMacFileSystem(), c.device->specificMacFileSystem());
        }
    }
}

TEST(STVDeviceTest, DecodingTakesOnlyTheRightKindsAndKnownTypes) {
    struct Case {
        Value entry;
        uint64_t type;
    } types[] = {
        {Value(5), 5},          {Value(7), 0},   {Value(-1), 0},  {Value(INT64_MIN), 0},
        {Value(UINT64_MAX), 0}, {Value(2.0), 2}, {Value("3"), 0}, {Value(), 0},
    };
    // Types 0 to 5 are kept and others become 0. So 5 stays 5 and 7 turns into 0, as do negative
    // numbers and UINT64_MAX, which must not wrap into the valid range. The double 2.0 counts as
    // 2, the text "3" does not count as a number.
    for (const auto& c : types) {
        auto device = STVDevice::fromDictionary(Value::dictionary({{"kDeviceTypeKey", c.entry}}));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->deviceType(), c.type) << c.entry;
    }

    // One bad entry does not spoil the record: the mount point is still read next to three
    // unusable texts. For flags the number 1 means true, but the text "YES" reads as false.
    auto device = STVDevice::fromDictionary(Value::dictionary({{"kLocalIDKey", 12},
                                                               {"kServerIDKey", Value()},
                                                               {"kNameKey", Value::array({"a"})},
                                                               {"kMountPointKey", "/m"},
                                                               {"kReadOnly", "YES"},
                                                               {"kSpecificMacFileSystem", 1}}));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->localID(), std::nullopt);
    EXPECT_EQ(device->serverID(), std::nullopt);
    EXPECT_EQ(device->lastKnownName(), std::nullopt);
    EXPECT_EQ(device->lastKnownMountPoint(), "/m");
    EXPECT_FALSE(device->readOnly());
    EXPECT_TRUE(device->specificMacFileSystem());

    // Unlike a dictionary with unusable entries, which gives a record with defaults, a value that
    // is no dictionary gives no record at all.
    for (const Value& notADictionary : {Value(), Value("kLocalIDKey"), Value::array({})}) {
        EXPECT_EQ(STVDevice::fromDictionary(notADictionary), nullptr) << notADictionary;
    }
}

TEST(STVDeviceTest, SetterFiltersTheTypeButCopyingFromAnotherSourceDoesNot) {
    STVMutableDevice device;
    // 6 is the first number past the known types and leaves 0, while 5 is the last one accepted.
    device.setDeviceType(6);
    EXPECT_EQ(device.deviceType(), 0u);
    device.setDeviceType(5);
    EXPECT_EQ(device.deviceType(), 5u);

    OtherDevice other;
    // The constructor copies field by field and keeps the 9, so code that switches on the type of
    // a copied record must cope with numbers above 5.
    STVDevice copied(&other);
    EXPECT_EQ(copied.deviceType(), 9u);
    EXPECT_EQ(copied.localID(), "x");
    EXPECT_TRUE(copied.readOnly());
    // A null source is allowed and gives the same content as a default record.
    EXPECT_EQ(STVDevice(nullptr).dictionaryRepresentation(),
              STVDevice().dictionaryRepresentation());
}

TEST(STVDeviceTest, CopiesOfImmutableRecordsAreSharedAndOfMutableOnesAreSnapshots) {
    auto mutableDevice = photos();
    std::shared_ptr<const STVDevice> snapshot = mutableDevice->copy();
    ASSERT_NE(snapshot.get(), mutableDevice.get());
    EXPECT_EQ(snapshot->dictionaryRepresentation(), mutableDevice->dictionaryRepresentation());
    // The snapshot must not be the mutable type behind a const pointer, or a cast could still
    // change it under its holders.
    EXPECT_EQ(dynamic_cast<const STVMutableDevice*>(snapshot.get()), nullptr);

    mutableDevice->setLastKnownName("Renamed");
    EXPECT_EQ(snapshot->lastKnownName(), "Photos ✓");
    EXPECT_EQ(snapshot->copy().get(), snapshot.get());

    // Changing the mutable copy must not reach back into the shared snapshot.
    auto another = snapshot->mutableCopy();
    another->setReadOnly(false);
    EXPECT_TRUE(snapshot->readOnly());
    // A record that no shared pointer owns still answers an equal copy.
    STVDevice onStack(snapshot.get());
    EXPECT_EQ(onStack.copy()->dictionaryRepresentation(), snapshot->dictionaryRepresentation());
}
