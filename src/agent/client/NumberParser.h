#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Readings of the number and flag texts in the service's replies. Each is lenient as the
// service's texts need: leading blanks skipped, the first non-number character ends the number,
// a missing text reads as 0 or false.
namespace NumberParser {

// Leading blanks and an optional sign, then decimal digits; held at the largest or smallest
// value on overflow; 0 without digits.
std::int64_t longLongValue(const std::optional<std::string>& text);

// The text read as a signed 64-bit integer and taken unsigned.
std::uint64_t unsignedLongValue(const std::optional<std::string>& text);

// True when, after blanks, an optional sign and leading zeros, the text begins with
// "Y", "y", "T", "t" or a digit 1 to 9.
bool boolValue(const std::optional<std::string>& text);

// The leading decimal number (sign, fraction and exponent allowed); 0 when there is none.
double doubleValue(const std::optional<std::string>& text);

}  // namespace NumberParser
