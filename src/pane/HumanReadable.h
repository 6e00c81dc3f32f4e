#pragma once

#include <optional>
#include <string>

// Byte counts as the short size texts the settings windows show everywhere, such as "1.50 GB".
// Sizes are counted in steps of 1024 and named with the short unit names (KB, MB, GB, ...).
namespace HumanReadable {

// How a count is shortened: 0 steps of 1024 with the IEC names (KiB, ...), 1 steps of 1000 with
// the short names, 2 steps of 1024 with the short names. Every text below uses 2.
enum class RepresentationMode { kIEC = 0, kDecimal = 1, kBinaryShortNames = 2 };

struct ShortenedSize {
    std::string unit;
    float size = 0;  // the count in that unit; 0 for a count that is not positive
    int unitId = 0;  // 0 bytes up to 8 (the last unit, never passed)
};

ShortenedSize fillUnit(double bytes, RepresentationMode mode);

// The size text; `substitute` (when given) stands in for a count that is not positive.
// Bytes never carry decimals; other units carry two unless `withoutDecimals`.
std::string humanReadableSizeNonPositiveValueSubstitutionOrNil(
    double bytes, const std::optional<std::string>& substitute, bool withoutDecimals = false);
// As above, with "0 bytes" for a count that is not positive.
std::string humanReadableSize(double bytes, bool withoutDecimals = false);
std::string humanReadableSizeUnit(double bytes);
float humanReadableSizeShortenSize(double bytes);

}  // namespace HumanReadable
