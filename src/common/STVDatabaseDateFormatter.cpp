#include "common/STVDatabaseDateFormatter.h"

#include <time.h>

#include <cstdio>

namespace {

using namespace std::chrono;

constexpr long long kUnitsPerSecond = 10'000'000;  // 100 ns units

// Reads exactly `count` decimal digits at text[position].
bool readDigits(const std::string& text, size_t position, size_t count, int& value) {
    value = 0;
    for (size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::string> STVDatabaseDateFormatter::databaseDateStringFromDate(
    const std::optional<Date>& date) const {
    if (!date) return std::nullopt;
    // Whole seconds rounded down, so the fraction is never negative and never rounds up.
    const auto units = date->time_since_epoch();
    long long seconds = units.count() / kUnitsPerSecond;
    long long fraction = units.count() % kUnitsPerSecond;
    if (fraction < 0) {
        fraction += kUnitsPerSecond;
        --seconds;
    }
    const time_t whole = static_cast<time_t>(seconds);
    tm fields{};
    if (gmtime_r(&whole, &fields) == nullptr) return std::nullopt;
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07lld",
                               fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                               fields.tm_hour, fields.tm_min, fields.tm_sec, fraction);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<size_t>(length));
}

std::optional<STVDatabaseDateFormatter::Date> STVDatabaseDateFormatter::dateFromDatabaseDateString(
    const std::optional<std::string>& text) const {
    if (!text || text->size() < 21) return std::nullopt;
    const std::string& s = *text;
    int year, month, day, hour, minute, second;
    if (!readDigits(s, 0, 4, year) || s[4] != '-' || !readDigits(s, 5, 2, month) || s[7] != '-' ||
        !readDigits(s, 8, 2, day) || s[10] != ' ' || !readDigits(s, 11, 2, hour) || s[13] != ':' ||
        !readDigits(s, 14, 2, minute) || s[16] != ':' || !readDigits(s, 17, 2, second)) {
        return std::nullopt;
    }
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const time_t whole = timegm(&fields);
    // timegm normalises out-of-range fields; a date that moved is not a valid date.
    if (fields.tm_year != year - 1900 || fields.tm_mon != month - 1 || fields.tm_mday != day ||
        fields.tm_hour != hour || fields.tm_min != minute || fields.tm_sec != second) {
        return std::nullopt;
    }
    // The leading digits after the separator count 100 ns units; anything else ends them.
    // Counted in whole units: a floating-point fraction cut to nanoseconds could land one
    // below the date that was written, and the same date would then read as another.
    long long units = 0;
    for (size_t i = 20, read = 0; i < s.size() && s[i] >= '0' && s[i] <= '9' && read < 18;
         ++i, ++read) {
        units = units * 10 + (s[i] - '0');
    }
    const auto fraction = duration<long long, std::ratio<1, kUnitsPerSecond>>(units);
    return Date(duration_cast<FileDate::Tick>(seconds(whole)) + fraction);
}
