#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Byte counts as the short texts of the device list and the volume settings: "512 bytes",
// "1.5 GB". Steps of 1024 with the short unit names, one decimal, and PB for anything larger.
namespace SizeUnits {

// `placeHolderForZeroValue`, when given, stands for 0 bytes.
std::string humanSizeStringFromBytes(
    uint64_t bytes, const std::optional<std::string>& placeHolderForZeroValue = std::nullopt);

}  // namespace SizeUnits
