/*
 * Pins down how STVCommonInfo turns into a dictionary and back, and what its equality looks at. A
 * filled value from `complete` is written with dictionaryRepresentation, sent through a property
 * list in both forms, decoded with fromDictionary and compared with what went in. Other cases
 * decode hand-made dictionaries that nest too deeply or hold entries of the wrong kind, and change
 * one field at a time to see isEqual turn false.
 */
#include "connector/STVCommonInfo.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;

namespace {

// Every total set, from `base` upwards, and a mapping of two devices.
std::shared_ptr<STVCommonInfo> complete(int64_t base) {
    // Each setter gets its own offset, so two swapped keys would show up as different numbers:
    // with base 10, remaining is 13 and its size 20. The two courier totals are 0 on purpose,
    // since a total set to zero must still be written and compared as set.
    auto info = std::make_shared<STVCommonInfo>();
    info->setTotalToBackup(base + 1);
    info->setCompleted(base + 2);
    info->setRemaining(base + 3);
    info->setDeleted(base + 4);
    info->setCourierDrive(0);
    info->setSDrive(base + 6);
    info->setTotalStorage(base + 7);
    info->setTotalToBackupSize(base + 8);
    info->setCompletedSize(base + 9);
    info->setRemainingSize(base + 10);
    info->setDeletedSize(base + 11);
    info->setCourierDriveSize(0);
    info->setSDriveSize(base + 13);
    // Close to the top of the signed range, where a detour through a double would lose the low
    // digits.
    info->setTotalStorageSize(INT64_MAX - base);
    info->setIsReceivingData(true);
    info->setDeviceLocalIdToTotalToBackupSizeMapping(
        ICommonInfo::SizeMapping{{"A-1", base * 100}, {"B-2", 5}});
    return info;
}

}  // namespace

TEST(STVCommonInfoTest, PlainValueCarriesOnlyTheFlags) {
    EXPECT_EQ(STVCommonInfo().dictionaryRepresentation(),
              Value::dictionary({{"kIsConfiguring", false}, {"kIsReceivingData", false}}));
}

TEST(STVCommonInfoTest, RoundTripsWithTheLocalPart) {
    auto info = complete(1000);
    info->setLocalInfo(complete(10));
    const Value dictionary = info->dictionaryRepresentation();
    // Fourteen totals, two flags, the mapping and the local part make 18 keys.
    EXPECT_EQ(keysOf(dictionary).size(), 18u);
    EXPECT_TRUE(keysOf(dictionary).count("kLocalIngoKey"));
    // The spelling of this key is part of the stored form, so correcting it in one place would
    // stop existing dictionaries from being read.
    EXPECT_EQ(dictionary["kLocalIngoKey"], complete(10)->dictionaryRepresentation());
    EXPECT_EQ(dictionary["kDeviceLocalIdToTotalToBackupSizeMapping"],
              Value::dictionary({{"A-1", 100000}, {"B-2", 5}}));

    for (bool binary : {false, true}) {
        auto read = throughPropertyList(dictionary, binary);
        ASSERT_TRUE(read);
        auto decoded = STVCommonInfo::fromDictionary(*read);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary);
        EXPECT_TRUE(decoded->isEqual(*info));
        ASSERT_TRUE(decoded->localInfo());
        EXPECT_EQ(decoded->localInfo()->remaining(), 13);
    }
}

TEST(STVCommonInfoTest, LocalPartNestsOneLevelOnly) {
    auto inner = complete(1);
    inner->setLocalInfo(complete(2));
    auto outer = complete(3);
    outer->setLocalInfo(inner);
    EXPECT_EQ(outer->dictionaryRepresentation()["kLocalIngoKey"].find("kLocalIngoKey"), nullptr);

    // The loop wraps from the inside out, so the last wrapper is the outermost: remaining is 2 at
    // the top, 1 in its local part and 0 one level further down. Decoding must give 1 for the
    // local part and drop the level holding 0, although the input has it.
    Value nested = STVCommonInfo().dictionaryRepresentation();
    for (int level = 0; level < 3; ++level) {
        Value wrapper = Value::dictionary({{"kRemainingKey", level}});
        wrapper.set("kLocalIngoKey", nested);
        nested = wrapper;
    }
    auto decoded = STVCommonInfo::fromDictionary(nested);
    ASSERT_TRUE(decoded && decoded->localInfo());
    EXPECT_EQ(decoded->localInfo()->remaining(), 1);
    EXPECT_EQ(decoded->localInfo()->localInfo(), nullptr);
}

TEST(STVCommonInfoTest, WrongKindsReadAsAbsent) {
    // A text is not parsed as a number or a flag, while the double 2.0 is accepted as 2. The
    // mapping is filtered entry by entry, so "A" survives although "B" and "C" are dropped.
    auto decoded = STVCommonInfo::fromDictionary(
        Value::dictionary({{"kRemainingKey", "12"},
                           {"kCompletedKey", 2.0},
                           {"kIsConfiguring", "true"},
                           {"kDeviceLocalIdToTotalToBackupSizeMapping",
                            Value::dictionary({{"A", 1}, {"B", "2"}, {"C", Value::array({})}})},
                           {"kLocalIngoKey", Value::array({})}}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->remaining(), std::nullopt);
    EXPECT_EQ(decoded->completed(), 2);
    EXPECT_FALSE(decoded->isConfiguring());
    EXPECT_EQ(decoded->deviceLocalIdToTotalToBackupSizeMapping(),
              (ICommonInfo::SizeMapping{{"A", 1}}));
    EXPECT_EQ(decoded->localInfo(), nullptr);

    auto badMapping = STVCommonInfo::fromDictionary(
        Value::dictionary({{"kDeviceLocalIdToTotalToBackupSizeMapping", Value::array({1})}}));
    ASSERT_TRUE(badMapping);
    // A mapping that is no dictionary at all reads as unset, not as an empty mapping.
    EXPECT_EQ(badMapping->deviceLocalIdToTotalToBackupSizeMapping(), std::nullopt);
    EXPECT_EQ(STVCommonInfo::fromDictionary(Value("kRemainingKey")), nullptr);
}

TEST(STVCommonInfoTest, EqualityNeedsEveryTotalSet) {
    auto withLocal = complete(5);
    withLocal->setLocalInfo(complete(6));
    // The copy leaves the local part behind and still equals its source, because isEqual skips
    // that part.
    auto copy = withLocal->generateCopy();
    EXPECT_EQ(copy->localInfo(), nullptr);
    EXPECT_TRUE(copy->isEqual(*withLocal));
    EXPECT_TRUE(withLocal->isEqual(*complete(5)));  // local parts are not compared

    struct Case {
        const char* what;
        void (*change)(STVCommonInfo&);
    } differences[] = {
        {"one total", [](STVCommonInfo& info) { info.setDeletedSize(0); }},
        {"unset total", [](STVCommonInfo& info) { info.setSDrive(std::nullopt); }},
        {"mapping",
         [](STVCommonInfo& info) {
             info.setDeviceLocalIdToTotalToBackupSizeMapping(ICommonInfo::SizeMapping{});
         }},
        {"unset mapping",
         [](STVCommonInfo& info) {
             info.setDeviceLocalIdToTotalToBackupSizeMapping(std::nullopt);
         }},
        {"configuring", [](STVCommonInfo& info) { info.setIsConfiguring(true); }},
        {"receiving", [](STVCommonInfo& info) { info.setIsReceivingData(false); }},
    };
    for (const auto& c : differences) {
        auto changed = complete(5);
        c.change(*changed);
        EXPECT_FALSE(changed->isEqual(*complete(5))) << c.what;
        // Asked from both sides, since a comparison that looks only at the fields set in one
        // operand could pass in one direction and fail in the other.
        EXPECT_FALSE(complete(5)->isEqual(*changed)) << c.what;
    }
    // Unset on both sides still differs.
    EXPECT_FALSE(STVCommonInfo().isEqual(STVCommonInfo()));
}
