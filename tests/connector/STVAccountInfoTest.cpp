/*
 * Checks that account information survives the trip through a dictionary and a property list, in
 * XML and in binary form. One test sends a full and an empty account and compares what returns;
 * the other feeds in entries of the wrong kind, which must read as absent and not fail the whole
 * decoding.
 */
#include "connector/STVAccountInfo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "PropertyListRoundTrip.h"

using platform::Value;
using testing_support::keysOf;
using testing_support::throughPropertyList;
using namespace std::chrono;

namespace {

const STVAccountInfo kFull("Müller", "Anna", "anna@example.com",
                           sys_days(year(2011) / March / 4) + hours(9) + seconds(7), true, false,
                           -1, "a-1234");
// The two flags differ within each sample, so swapping them while decoding would change the
// dictionary.
const STVAccountInfo kEmpty(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, 0,
                            std::nullopt);

}  // namespace

TEST(STVAccountInfoTest, RoundTripsWithExactlyItsKeys) {
    struct Case {
        const STVAccountInfo& info;
        std::set<std::string> keys;
    } cases[] = {
        {kFull,
         {"kFirstNameKey", "kLastNameKey", "kEmailKey", "kSignupDateKey",
          "kCourierDriveBillingInfoRequired", "kCourierDriveProhibitedKey", "kPlanSizeGBKey",
          "kClientIDKey"}},
        {kEmpty,
         {"kCourierDriveBillingInfoRequired", "kCourierDriveProhibitedKey", "kPlanSizeGBKey"}},
    };
    for (const auto& c : cases) {
        const Value dictionary = c.info.dictionaryRepresentation();
        // Comparing the exact key set shows that missing optional fields leave out their key,
        // while the flags and the plan size are written even when false or 0.
        EXPECT_EQ(keysOf(dictionary), c.keys);
        for (bool binary : {false, true}) {
            auto read = throughPropertyList(dictionary, binary);
            ASSERT_TRUE(read);
            auto decoded = STVAccountInfo::fromDictionary(*read);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->dictionaryRepresentation(), dictionary) << *read;
            EXPECT_EQ(decoded->signupDate(), c.info.signupDate());
            EXPECT_EQ(decoded->planSizeGB(), c.info.planSizeGB());
            EXPECT_EQ(decoded->lastName(), c.info.lastName());
        }
    }
}

TEST(STVAccountInfoTest, WrongKindsAndUnrepresentableDatesReadAsAbsent) {
    // 3.0e8 would be a plausible number of seconds but is not of the date kind. The last three are
    // dates, yet NaN and such distant values have no usable time point.
    const Value dates[] = {Value("2011-03-04"), Value(3.0e8), Value(Value::Date{std::nan("")}),
                           Value(Value::Date{1e300}), Value(Value::Date{-1e12})};
    for (const auto& date : dates) {
        // Nothing is converted from text: "100" gives a plan size of 0 and "YES" gives false.
        auto decoded =
            STVAccountInfo::fromDictionary(Value::dictionary({{"kSignupDateKey", date},
                                                              {"kEmailKey", 5},
                                                              {"kPlanSizeGBKey", "100"},
                                                              {"kCourierDriveProhibitedKey", "YES"},
                                                              {"kClientIDKey", Value()}}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->signupDate(), std::nullopt) << date;
        EXPECT_EQ(decoded->email(), std::nullopt);
        EXPECT_EQ(decoded->planSizeGB(), 0);
        EXPECT_FALSE(decoded->courierDriveProhibited());
        EXPECT_EQ(decoded->clientID(), std::nullopt);
    }
    EXPECT_EQ(STVAccountInfo::fromDictionary(Value::array({})), std::nullopt);
}
