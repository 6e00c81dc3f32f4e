#include "common/FileDate.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/DBFormat.h"

namespace {

// A file's time as the kernel gives it, through the database's text and back: every date a file
// system holds keeps its value (ext4 keeps them to 2446), the years that four digits cannot
// write give the nearest date they can.
TEST(FileDateTest, AFilesTimeKeepsItsValueThroughTheDatabaseText) {
    const struct {
        timespec time;
        const char* text;
    } cases[] = {
        {{0, 0}, "1970-01-01 00:00:00.0000000"},
        {{-1, 999'999'999}, "1969-12-31 23:59:59.9999999"},
        // The oldest date ext4 holds, and the last one 64 bits of nanoseconds hold.
        {{-2'147'483'648, 0}, "1901-12-13 20:45:52.0000000"},
        {{9'223'372'036, 854'775'807}, "2262-04-11 23:47:16.8547758"},
        {{9'223'372'037, 0}, "2262-04-11 23:47:17.0000000"},
        // The latest date ext4 holds, and one that btrfs holds.
        {{15'032'385'535, 999'999'999}, "2446-05-10 22:38:55.9999999"},
        {{17'179'869'183, 0}, "2514-05-30 01:53:03.0000000"},
        {{253'402'300'799, 999'999'999}, "9999-12-31 23:59:59.9999999"},
        {{253'402'300'800, 0}, "9999-12-31 23:59:59.9999999"},
        {{std::numeric_limits<time_t>::max(), 0}, "9999-12-31 23:59:59.9999999"},
        {{-62'135'596'800, 0}, "0001-01-01 00:00:00.0000000"},
        {{std::numeric_limits<time_t>::min(), 0}, "0001-01-01 00:00:00.0000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FileDate::Date date = FileDate::of(c.time);
        EXPECT_EQ(DBFormat::dbFormat(date), c.text);
        EXPECT_EQ(DBFormat::dateWithDBFormat(c.text), date);
    }
}

// Records kept in nanoseconds (what an interrupted upload was made from) hold the nearest value
// past 2262, never a date 584 years away.
TEST(FileDateTest, NanosecondsStopAtTheirLimits) {
    EXPECT_EQ(FileDate::nanosecondsSince1970(FileDate::of(timespec{1, 500})), 1'000'000'500);
    EXPECT_EQ(FileDate::nanosecondsSince1970(FileDate::of(timespec{15'032'385'535, 0})),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(FileDate::nanosecondsSince1970(FileDate::of(timespec{-15'032'385'535, 0})),
              std::numeric_limits<std::int64_t>::min());
}

}  // namespace
