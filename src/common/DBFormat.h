#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/FileDate.h"

// Dates to and from the database date text, through the one formatter the process shares.
namespace DBFormat {

std::string dbFormat(FileDate::Date date);
std::optional<FileDate::Date> dateWithDBFormat(const std::string& text);

}  // namespace DBFormat
