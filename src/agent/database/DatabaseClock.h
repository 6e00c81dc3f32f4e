#pragma once

#include <chrono>
#include <functional>

// "Now" as the table handlers see it. Queries that pick rows by age take it from here, so tests
// can move time on without waiting.
using DatabaseClock = std::function<std::chrono::system_clock::time_point()>;

inline DatabaseClock systemDatabaseClock() {
    return [] { return std::chrono::system_clock::now(); };
}
