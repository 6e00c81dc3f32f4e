/*
 * Turns byte counts into short texts by dividing them down until they fit a unit. The public
 * functions all rest on fillUnit(), which picks the unit and the shortened number together, so a
 * unit and a size asked for separately still match. Nothing is kept between calls.
 */
#include "pane/HumanReadable.h"

#include <array>
#include <cstdio>

namespace HumanReadable {

namespace {

constexpr std::array<const char*, 9> kShortNames{"bytes", "KB", "MB", "GB", "TB",
                                                 "PB",    "EB", "ZB", "YB"};
constexpr std::array<const char*, 9> kIECNames{"bytes", "KiB", "MiB", "GiB", "TiB",
                                               "PiB",   "EiB", "ZiB", "YiB"};

std::string formatted(const char* format, float size, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(size), unit.c_str());
    return text;
}

}  // namespace

ShortenedSize fillUnit(double bytes, RepresentationMode mode) {
    const float divisor = mode == RepresentationMode::kDecimal ? 1000.0f : 1024.0f;
    const auto& names = mode == RepresentationMode::kIEC ? kIECNames : kShortNames;
    // The shortened size is single precision, as the figures on screen always were.
    float size = static_cast<float>(bytes);
    int unitId = 0;
    if (size > 0) {
        // Stops at the last name even when the number is still large, which keeps unitId inside
        // the table. With steps of 1024, 1536 becomes 1.5 with unitId 1, and 1024 itself already
        // becomes 1 KB.
        while (size >= divisor && unitId + 1 < static_cast<int>(names.size())) {
            size /= divisor;
            ++unitId;
        }
    } else {
        // Negative counts and NaN, which fails the comparison above, end here as 0 bytes.
        size = 0;
    }
    return {names[unitId], size, unitId};
}

std::string humanReadableSizeNonPositiveValueSubstitutionOrNil(
    double bytes, const std::optional<std::string>& substitute, bool withoutDecimals) {
    ShortenedSize shortened = fillUnit(bytes, RepresentationMode::kBinaryShortNames);
    if (substitute && !(shortened.size > 0)) return *substitute;
    // 512 gives "512 bytes"; 1536 gives "1.50 KB", or "2 KB" without decimals.
    bool decimals = shortened.unitId != 0 && !withoutDecimals;
    return formatted(decimals ? "%.2f %s" : "%.0f %s", shortened.size, shortened.unit);
}

std::string humanReadableSize(double bytes, bool withoutDecimals) {
    return humanReadableSizeNonPositiveValueSubstitutionOrNil(bytes, "0 bytes", withoutDecimals);
}

std::string humanReadableSizeUnit(double bytes) {
    return fillUnit(bytes, RepresentationMode::kBinaryShortNames).unit;
}

float humanReadableSizeShortenSize(double bytes) {
    return fillUnit(bytes, RepresentationMode::kBinaryShortNames).size;
}

}  // namespace HumanReadable
