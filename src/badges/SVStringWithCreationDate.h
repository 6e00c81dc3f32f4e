#pragma once

#include <chrono>
#include <string>

// One cached badge colour and the time of the rebuild that computed it.
struct SVStringWithCreationDate {
    std::string string;
    std::chrono::steady_clock::time_point creationDate;

    // Two cached colours are equal when their texts are.
    bool operator==(const SVStringWithCreationDate& other) const { return string == other.string; }
    bool isEqualToString(const std::string& text) const { return string == text; }
};
