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

// The date is shown in its own local time; the offset is the one in effect at offsetAt.
TEST(LocalDateTextTest, ShowsTheLocalDateWithTheOffsetOfAnotherMoment) {
    const time_t winter = utc(year(2012) / March / 5, hours(13), minutes(7), seconds(9));
    const time_t summer = utc(year(2012) / July / 1, hours(12));
    struct Case {
        const char* zone;
        time_t date;
        time_t offsetAt;
        const char* text;
    } cases[] = {
        {"Europe/Berlin", winter, winter, "2012-03-05T14:07:09+01:00"},
        {"Europe/Berlin", winter, summer, "2012-03-05T14:07:09+02:00"},
        {"Europe/Berlin", summer, winter, "2012-07-01T14:00:00+01:00"},
        {"America/St_Johns", winter, winter, "2012-03-05T09:37:09-03:30"},
        {"America/St_Johns", winter, summer, "2012-03-05T09:37:09-02:30"},
        {"UTC", winter, summer, "2012-03-05T13:07:09+00:00"},
    };
    testing_support::ScopedEnvironment environment;
    for (const auto& c : cases) {
        environment.set("TZ", c.zone);
        tzset();
        EXPECT_EQ(LocalDateText::format(c.date, c.offsetAt), c.text) << c.zone;
    }
    environment.unset("TZ");
    tzset();
}
