/*
 * Checks the conversion between dates and their database text in both directions. Writing is
 * tested through the formatter and through DBFormat, which must agree; reading goes through
 * DBFormat alone. The last two tests join both directions, since the text must sort by time and
 * read back to the same date.
 */
#include "common/STVDatabaseDateFormatter.h"

#include <gtest/gtest.h>

#include "common/DBFormat.h"

namespace {

using namespace std::chrono;
using Date = STVDatabaseDateFormatter::Date;

// The floor to FileDate::Tick goes towards the past, also for negative times: at(-1, 250'000'000)
// lies 0.75 s before 1970.
Date at(long long seconds, long long nanoseconds = 0) {
    return floor<FileDate::Tick>(time_point<system_clock, std::chrono::nanoseconds>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

TEST(STVDatabaseDateFormatterTest, WritesUtcWithSevenDigitsTruncated) {
    const struct {
        Date date;
        const char* text;
    } cases[] = {
        {at(0, 250'000'000), "1970-01-01 00:00:00.2500000"},
        {at(1367403630, 500'000'000), "2013-05-01 10:20:30.5000000"},
        // Units of 100 ns are cut, never rounded up.
        {at(1367403630, 999'999'999), "2013-05-01 10:20:30.9999999"},
        // Before 1970 the second is rounded down, so the fraction stays positive.
        {at(-1, 250'000'000), "1969-12-31 23:59:59.2500000"},
    };
    STVDatabaseDateFormatter formatter;
    for (const auto& c : cases) {
        EXPECT_EQ(formatter.databaseDateStringFromDate(c.date), c.text);
        EXPECT_EQ(DBFormat::dbFormat(c.date), c.text);
    }
    EXPECT_FALSE(formatter.databaseDateStringFromDate(std::nullopt));
}

// The digits after the separator count units of 100 ns and are no decimal fraction: .5 is 5 units,
// so 500 ns, while half a second needs .5000000. The row with x shows that the separator need not
// be a dot.
TEST(STVDatabaseDateFormatterTest, ReadsTheFractionAsUnitsOfHundredNanoseconds) {
    const struct {
        const char* text;
        std::optional<Date> date;
    } cases[] = {
        {"1970-01-01 00:00:00.5", at(0, 500)},
        {"1970-01-01 00:00:00.2500000", at(0, 250'000'000)},
        {"2013-05-01 10:20:30.5000000", at(1367403630, 500'000'000)},
        {"2013-05-01 10:20:30x1", at(1367403630, 100)},
        {"1970-01-01 00:00:00", std::nullopt},  // 19 characters: too short
        {"1970-01-01 00:00:00.", std::nullopt},
        {"2013-02-30 10:20:30.0000000", std::nullopt},
        {"2013-05-01T10:20:30.0000000", std::nullopt},
        {"not a date at all, no", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DBFormat::dateWithDBFormat(c.text), c.date);
    }
}

TEST(STVDatabaseDateFormatterTest, TextOrderIsTimeOrder) {
    // The earlier date has the larger fraction, 9000000 against 0000001, so the order has to come
    // from the seconds before it.
    const Date earlier = at(999'999'999, 900'000'000);
    const Date later = at(1'000'000'000, 100);
    EXPECT_LT(DBFormat::dbFormat(earlier), DBFormat::dbFormat(later));
    EXPECT_EQ(DBFormat::dateWithDBFormat(DBFormat::dbFormat(later)), later);
}

// Every date of 100 ns reads back as itself: a file whose date went into the database unchanged
// must not compare as changed.
TEST(STVDatabaseDateFormatterTest, EveryDateOfHundredNanosecondsReadsBackAsItself) {
    // The stride of 7'919 units tries 1'263 fractions spread over one second instead of all ten
    // million.
    for (long long units = 0; units < 10'000'000; units += 7'919) {
        const Date date = at(1'797'000'000, units * 100);
        ASSERT_EQ(DBFormat::dateWithDBFormat(DBFormat::dbFormat(date)), date)
            << DBFormat::dbFormat(date);
    }
}

}  // namespace
