/*
 * Covers the progress record of a device: its defaults, its dictionary form and the copies it
 * hands out. Values are filled through the mutable subclass, written out, passed through both
 * property list forms and decoded into immutable ones. The texts are optional and leave no key
 * when unset, whereas the numbers and the active flag are written every time.
 */
#include "connector/STVDeviceBackupInfo.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"
#include "connector/STVMutableDeviceBackupInfo.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;

// A new record starts at -1 percent, but decoding a dictionary without that key gives 0. Because
// the key is written even for -1, an untouched record still comes back as -1.
TEST(STVDeviceBackupInfoTest, EmptyValueAndDecodedAbsentNumbersDiffer) {
    const STVDeviceBackupInfo empty;
    EXPECT_EQ(empty.percentUploaded(), -1);
    EXPECT_EQ(STVDeviceBackupInfo(nullptr).percentUploaded(), -1);
    EXPECT_EQ(STVDeviceBackupInfo::defaultInfo()->percentUploaded(), -1);
    EXPECT_EQ(empty.dictionaryRepresentation(), Value::dictionary({{"kPercentUploaded", -1},
                                                                   {"kTotalBackupSize", 0},
                                                                   {"kTotalBackupFiles", 0},
                                                                   {"kIsActive", false}}));

    auto decoded = STVDeviceBackupInfo::fromDictionary(Value::Dictionary{});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->percentUploaded(), 0);
    EXPECT_EQ(decoded->processingFileFullPath(), std::nullopt);
    EXPECT_EQ(STVDeviceBackupInfo::fromDictionary(Value(5)), nullptr);
}

TEST(STVDeviceBackupInfoTest, RoundTripsThroughPropertyLists) {
    STVMutableDeviceBackupInfo full;
    full.setPercentUploaded(42);
    full.setTotalBackupSize(UINT64_MAX);  // beyond the signed range on the way
    full.setTotalBackupFiles(12345);
    full.setIsActive(true);
    full.setProcessingFileFullPath("/media/alice/Photos/2012/IMG 0001.jpg");
    full.setCurrentOperationName("Backup");
    STVMutableDeviceBackupInfo noTexts;
    noTexts.setTotalBackupFiles(3);

    // The table refers to the records instead of copying them, so both must outlive it. The four
    // numbers and flags plus two texts make 6 keys; without texts 4 remain.
    struct Case {
        const STVDeviceBackupInfo& info;
        size_t keyCount;
    } cases[] = {{full, 6}, {noTexts, 4}};
    for (const auto& c : cases) {
        const Value dictionary = c.info.dictionaryRepresentation();
        EXPECT_EQ(keysOf(dictionary).size(), c.keyCount);
        for (bool binary : {false, true}) {
            auto read = throughPropertyList(dictionary, binary);
            ASSERT_TRUE(read);
            auto decoded = STVDeviceBackupInfo::fromDictionary(*read);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary) << *read;
            // Compares the number itself, as equal dictionaries alone would not show that
            // UINT64_MAX reads back unsigned.
            EXPECT_EQ(decoded->totalBackupSize(), c.info.totalBackupSize());
        }
    }
}

TEST(STVDeviceBackupInfoTest, WrongKindsReadAsAbsent) {
    // Numbers of the right kind but out of range are clamped, not dropped: -7 becomes 0 and 1e30
    // becomes UINT64_MAX. Entries of another kind fall back to 0, false or unset.
    auto decoded = STVDeviceBackupInfo::fromDictionary(
        Value::dictionary({{"kPercentUploaded", "50"},
                           {"kTotalBackupSize", -7},
                           {"kTotalBackupFiles", 1e30},
                           {"kIsActive", "YES"},
                           {"kProcessingFileFullPath", Value::data("/a")},
                           {"kCurrentOperationName", 3}}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->percentUploaded(), 0);
    EXPECT_EQ(decoded->totalBackupSize(), 0u);
    EXPECT_EQ(decoded->totalBackupFiles(), UINT64_MAX);
    EXPECT_FALSE(decoded->isActive());
    EXPECT_EQ(decoded->processingFileFullPath(), std::nullopt);
    EXPECT_EQ(decoded->currentOperationName(), std::nullopt);
}

TEST(STVDeviceBackupInfoTest, CopiesOfMutableValuesAreSnapshots) {
    auto info = std::make_shared<STVMutableDeviceBackupInfo>();
    info->setPercentUploaded(10);
    auto snapshot = info->copy();
    info->setPercentUploaded(20);
    EXPECT_EQ(snapshot->percentUploaded(), 10);
    // An immutable record cannot change, so its copy is the same object; a mutable one has to
    // produce a new object for the later change to 20 to stay out.
    EXPECT_EQ(snapshot->copy().get(), snapshot.get());

    auto immutable = STVDeviceBackupInfo::defaultInfo();
    auto changed = immutable->mutableCopy();
    changed->setIsActive(true);
    EXPECT_FALSE(immutable->isActive());
}
