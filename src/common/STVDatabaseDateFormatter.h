#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/FileDate.h"

// The text form of dates in the device database: "yyyy-MM-dd HH:mm:ss.fffffff" in UTC, the
// fraction counting units of 100 ns. The width is fixed and the most significant field comes
// first, so comparing two texts compares the times.
class STVDatabaseDateFormatter {
  public:
    using Date = FileDate::Date;

    std::optional<std::string> databaseDateStringFromDate(const std::optional<Date>& date) const;

    // Needs at least 21 characters: the first 19 in the form above, the 20th is not looked at
    // and the rest is a count of 100 ns units, however many digits it has.
    std::optional<Date> dateFromDatabaseDateString(const std::optional<std::string>& text) const;
};
