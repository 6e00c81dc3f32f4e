#pragma once

#include <chrono>
#include <optional>
#include <string>

// Dates to and from the database date text, through the one formatter the process shares.
namespace DBFormat {

std::string dbFormat(std::chrono::system_clock::time_point date);
std::optional<std::chrono::system_clock::time_point> dateWithDBFormat(const std::string& text);

}  // namespace DBFormat
