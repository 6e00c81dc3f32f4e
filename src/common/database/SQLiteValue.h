#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "common/FileDate.h"

// A value bound to a statement or read from a column. The empty alternative is SQL NULL;
// integers and flags are 64-bit integers; a date is stored as real seconds since 1970.
using SQLiteData = std::vector<unsigned char>;
using SQLiteDate = FileDate::Date;
using SQLiteValue =
    std::variant<std::monostate, long long, double, std::string, SQLiteData, SQLiteDate>;
