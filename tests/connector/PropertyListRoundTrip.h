#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "platform/Value.h"

namespace testing_support {

// The value as another program reads it after it went through a property list in the given
// form (XML when `binary` is false); nothing when it could not be written or read.
inline std::optional<platform::Value> throughPropertyList(const platform::Value& value,
                                                          bool binary) {
    auto bytes = binary ? platform::plist::toBinary(value) : platform::plist::toXml(value);
    if (!bytes) return std::nullopt;
    return platform::plist::fromBytes(*bytes);
}

// The keys of a dictionary value, sorted.
inline std::set<std::string> keysOf(const platform::Value& dictionary) {
    std::set<std::string> keys;
    if (auto* entries = dictionary.asDictionary()) {
        for (const auto& entry : *entries) keys.insert(entry.first);
    }
    return keys;
}

}  // namespace testing_support
