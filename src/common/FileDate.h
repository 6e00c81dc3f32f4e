#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <ratio>

// Dates as the device databases and the service keep them: units of 100 ns since 1970 (UTC),
// the finest unit of the database's date texts. 64 bits of them reach 29,000 years either way,
// so a file's date keeps its value over the whole range a file system holds (ext4 keeps dates
// to 2446), where 64 bits of nanoseconds, the system clock's own unit, end in April 2262.
namespace FileDate {

using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using Date = std::chrono::time_point<std::chrono::system_clock, Tick>;

// A time as the kernel gives it (a file's modification or change time), to the unit at or
// below it. The only conversion from a file's times: nothing on the way passes through
// nanoseconds. The texts of the databases and of the service have four digits for the year: a
// time outside the years 1 to 9999 (a file system with 64-bit seconds can hold one) gives the
// nearest date they hold, the same at every look, so the file is not taken for changed.
Date of(const struct timespec& time);

// A time of the system clock (or of a clock standing in for it), to the unit at or below it.
Date of(std::chrono::system_clock::time_point time);
// The system clock's time, to the unit below it.
Date now();

// The date in nanoseconds since 1970, for records kept in that unit; a date beyond what they
// hold (before 1677 or after 2262) gives the nearest value they hold.
std::int64_t nanosecondsSince1970(Date date);
// The date of such a record, to the unit at or below it.
Date ofNanosecondsSince1970(std::int64_t nanoseconds);

}  // namespace FileDate
