/*
 * Turns a byte count into a short text by dividing by 1024 until the value is below 1024 or the
 * units run out.
 */
#include "pane/backup/SizeUnits.h"

#include <array>
#include <cstdio>

namespace SizeUnits {

std::string humanSizeStringFromBytes(uint64_t bytes,
                                     const std::optional<std::string>& placeHolderForZeroValue) {
    if (placeHolderForZeroValue && bytes == 0) return *placeHolderForZeroValue;
    // Counted in full 64 bits: a volume's byte count does not fit 32.
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // 1572864 bytes enter as 1536 KB, are divided once more and come out as "1.5 MB".
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace SizeUnits
