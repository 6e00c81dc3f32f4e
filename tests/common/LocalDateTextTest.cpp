#include "common/LocalDateText.h"

#include <gtest/gtest.h>

#include <chrono>

#include "TestEnvironment.h"

using namespace std::chrono;

namespace {

time_t utc(year_month_day day, hours hour, minutes minute = minutes(0), seconds second = {}) {
    return system_clock::to_time_t(sys_days(day) + hour + minute + second);
}

}  // namespace

// Each date is shown in its own local time with the offset in effect at that date, whatever
// the offset is when it is written: the text names the date's instant in winter and in summer,
// and on either pass through the hour that a return to standard time repeats.
TEST(LocalDateTextTest, ShowsEachDateWithItsOwnOffset) {
    const time_t winter = utc(year(2012) / March / 5, hours(13), minutes(7), seconds(9));
    const time_t summer = utc(year(2012) / July / 1, hours(12));
    struct Case {
        const char* zone;
        time_t date;
        const char* text;
    } cases[] = {
        {"Europe/Berlin", winter, "2012-03-05T14:07:09+01:00"},
        {"Europe/Berlin", summer, "2012-07-01T14:00:00+02:00"},
        {"America/Los_Angeles", winter, "2012-03-05T05:07:09-08:00"},
        {"America/Los_Angeles", summer, "2012-07-01T05:00:00-07:00"},
        {"America/Los_Angeles", utc(year(2012) / November / 4, hours(8), minutes(30)),
         "2012-11-04T01:30:00-07:00"},
        {"America/Los_Angeles", utc(year(2012) / November / 4, hours(9), minutes(30)),
         "2012-11-04T01:30:00-08:00"},
        // Local mean time, -07:52:58: the text keeps whole minutes of offset and the time at
        // that offset, so it still names the instant.
        {"America/Los_Angeles", utc(year(1850) / January / 1, hours(12)),
         "1850-01-01T04:08:00-07:52"},
        {"America/St_Johns", winter, "2012-03-05T09:37:09-03:30"},
        {"America/St_Johns", summer, "2012-07-01T09:30:00-02:30"},
        {"UTC", summer, "2012-07-01T12:00:00+00:00"},
    };
    testing_support::ScopedEnvironment environment;
    for (const auto& c : cases) {
        environment.set("TZ", c.zone);
        tzset();
        EXPECT_EQ(LocalDateText::format(c.date), c.text) << c.zone;
    }
    environment.unset("TZ");
    tzset();
}
