#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

// A value bound to a statement or read from a column. The empty alternative is SQL NULL;
// integers and flags are 64-bit integers; a date is stored as real seconds since 1970.
using SQLiteData = std::vector<unsigned char>;
using SQLiteDate = std::chrono::system_clock::time_point;
using SQLiteValue =
    std::variant<std::monostate, long long, double, std::string, SQLiteData, SQLiteDate>;
