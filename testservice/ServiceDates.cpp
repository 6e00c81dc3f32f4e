/*
 * Turns a client's local date text with its offset into the UTC text of the same instant, and
 * formats system times the same way. fromClientText checks the shape, then the ranges, then the
 * calendar, before it shifts by the offset and hands the instant to utcText.
 */
#include "ServiceDates.h"

#include <cstdio>

namespace ServiceDates {

std::string utcText(time_t seconds) {
    struct tm parts {};
    if (!gmtime_r(&seconds, &parts)) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string now() {
    return utcText(time(nullptr));
}

std::optional<std::string> fromClientText(const std::string& text) {
    // Here 'd' stands for a digit and '+' for either sign; the other characters must match
    // exactly. Once this check has passed, number can read its digits without testing them.
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (text.size() != sizeof pattern - 1) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char p = pattern[i];
        const char c = text[i];
        if (p == 'd' ? (c < '0' || c > '9') : p == '+' ? (c != '+' && c != '-') : c != p)
            return std::nullopt;
    }
    const auto number = [&](size_t from, size_t count) {
        int value = 0;
        for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    struct tm parts {};
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    const int offsetHours = number(20, 2);
    const int offsetMinutes = number(23, 2);
    if (parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 59 || offsetHours > 23 ||
        offsetMinutes > 59)
        return std::nullopt;
    const struct tm asWritten = parts;
    const time_t local = timegm(&parts);
    // timegm moves 31 February into March: such a text names no date.
    if (parts.tm_year != asWritten.tm_year || parts.tm_mon != asWritten.tm_mon ||
        parts.tm_mday != asWritten.tm_mday)
        return std::nullopt;
    // A '+' zone is ahead of UTC, so its offset is subtracted: 2024-03-10T01:30:00+02:00 becomes
    // 2024-03-09T23:30:00.
    const long offset = (text[19] == '-' ? -1L : 1L) * (offsetHours * 3600L + offsetMinutes * 60L);
    return utcText(local - offset);
}

}  // namespace ServiceDates
