/*
 * Reads numbers and flags from the start of an optional text without reporting failure: a missing
 * text, or one that starts with nothing usable, gives 0 or false. The readers skip leading blanks,
 * accept a sign and ignore whatever follows the part they understood.
 */
#include "agent/client/NumberParser.h"

#include <charconv>
#include <limits>

namespace NumberParser {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::int64_t longLongValue(const std::optional<std::string>& text) {
    if (!text) return 0;
    const std::string& t = *text;
    size_t i = 0;
    while (i < t.size() && isBlank(t[i])) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Accumulated as a negative number, whose range is the larger one.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        int digit = t[i] - '0';
        if (overflow) continue;
        // Checks that value * 10 - digit stays in range before computing it. With value at
        // -922337203685477580, digit 8 gives the same number as bound and passes, reaching exactly
        // lowest; digit 9 gives a bound ending in 579 and counts as overflow.
        if (value < (lowest + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (overflow) return negative ? lowest : std::numeric_limits<std::int64_t>::max();
    if (negative) return value;
    // The lowest value has no positive counterpart and negating it would overflow, so
    // "9223372036854775808" gives the maximum.
    return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::uint64_t unsignedLongValue(const std::optional<std::string>& text) {
    // Negative text wraps modulo 2^64, so "-1" gives 18446744073709551615; positive text stops at
    // the int64 maximum.
    return static_cast<std::uint64_t>(longLongValue(text));
}

bool boolValue(const std::optional<std::string>& text) {
    if (!text) return false;
    const std::string& t = *text;
    size_t i = 0;
    while (i < t.size() && isBlank(t[i])) ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && t[i] == '0') ++i;
    // Only zeros, or nothing at all, came after the sign: "000" is false, while "007" goes on to
    // its 7 and is true.
    if (i >= t.size()) return false;
    char c = t[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

double doubleValue(const std::optional<std::string>& text) {
    if (!text) return 0;
    const std::string& t = *text;
    size_t i = 0;
    while (i < t.size() && isBlank(t[i])) ++i;
    // Only a plain decimal number counts: no hexadecimal, infinity or NaN spellings.
    size_t j = i;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    size_t digits = 0;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++digits;
    if (j < t.size() && t[j] == '.') {
        ++j;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++digits;
    }
    // One digit on either side of the point is enough: ".5" and "5." count, "." and "-" give 0.
    if (digits == 0) return 0;
    if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
        // The exponent is taken only when a digit follows: for "2e+" j stays before the "e" and
        // the result is 2.
        size_t k = j + 1;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
        if (k < t.size() && t[k] >= '0' && t[k] <= '9') {
            while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
            j = k;
        }
    }
    // from_chars takes no "+" and reads independently of the locale.
    bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    double value = 0;
    std::from_chars(t.data() + i, t.data() + j, value);
    return negative ? -value : value;
}

}  // namespace NumberParser
