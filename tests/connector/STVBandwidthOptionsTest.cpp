/*
 * Checks that bandwidth options keep their four entries through a property list, and that mutable
 * and immutable options stay independent when copied. Decoding reads a missing or unusable entry
 * as zero, and gives a null pointer when the value is no dictionary.
 */
#include "connector/STVBandwidthOptions.h"

#include <gtest/gtest.h>

#include "PropertyListRoundTrip.h"
#include "connector/STVMutableBandwidthOptions.h"

using platform::Value;
using testing_support::throughPropertyList;

TEST(STVBandwidthOptionsTest, AllFourEntriesAlwaysTravel) {
    // Zeros, false and a negative idle time are included because such values must be written out
    // and not dropped as defaults.
    const STVBandwidthOptions options[] = {
        {40, 60, 3, true}, {0, 0, 0, false}, {100, 25, -1, false}};
    for (const auto& option : options) {
        const Value dictionary = option.dictionaryRepresentation();
        EXPECT_EQ(dictionary,
                  Value::dictionary({{"kActiveBandwidthKey", option.activeBandwidth()},
                                     {"kIdleBandwidthKey", option.idleBandwidth()},
                                     {"kComputerIdleFor", option.computerIdleFor()},
                                     {"kTurnSleepModeOff", option.turnSleepModeOff()}}));
        for (bool binary : {false, true}) {
            auto read = throughPropertyList(dictionary, binary);
            ASSERT_TRUE(read);
            auto decoded = STVBandwidthOptions::fromDictionary(*read);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary);
        }
    }
}

TEST(STVBandwidthOptionsTest, WrongKindsReadAsZero) {
    // Numbers convert between kinds, so 60.0 reads as 60 and 1 as true, but the text "40" gives 0,
    // as does the missing idle time.
    auto decoded = STVBandwidthOptions::fromDictionary(Value::dictionary(
        {{"kActiveBandwidthKey", "40"}, {"kIdleBandwidthKey", 60.0}, {"kTurnSleepModeOff", 1}}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->activeBandwidth(), 0);
    EXPECT_EQ(decoded->idleBandwidth(), 60);
    EXPECT_EQ(decoded->computerIdleFor(), 0);
    EXPECT_TRUE(decoded->turnSleepModeOff());
    EXPECT_EQ(STVBandwidthOptions::fromDictionary(Value(40)), nullptr);
}

TEST(STVBandwidthOptionsTest, CopiesOfMutableOptionsAreSnapshots) {
    auto editing = std::make_shared<STVMutableBandwidthOptions>(40, 60, 3, true);
    auto snapshot = editing->copy();
    editing->setActiveBandwidth(100);
    editing->setTurnSleepModeOff(false);
    EXPECT_EQ(snapshot->activeBandwidth(), 40);
    EXPECT_TRUE(snapshot->turnSleepModeOff());
    // The snapshot must be a plain immutable object, so that no holder can cast it back and change
    // it.
    EXPECT_EQ(dynamic_cast<const STVMutableBandwidthOptions*>(snapshot.get()), nullptr);
    // Copying something immutable may return the same object, since nobody can alter it through
    // either pointer.
    EXPECT_EQ(snapshot->copy().get(), snapshot.get());

    auto again = snapshot->mutableCopy();
    again->setComputerIdleFor(6);
    EXPECT_EQ(snapshot->computerIdleFor(), 3);
    EXPECT_EQ(again->idleBandwidth(), 60);
}
