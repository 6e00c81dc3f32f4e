#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Readers for dictionaries that come from another program or from the service: an entry of
// another kind than the reader expects counts as absent, so a wrong or hostile value can never
// be taken for a right one. Numbers are booleans, signed or unsigned integers and reals, and a
// number read into a field of another range saturates instead of wrapping.
namespace Safe {

// The entry when it is a dictionary, a text or a number; nothing otherwise, also when the key
// is absent or `dictionary` is not a dictionary.
const platform::Value* dictionaryForKey(const platform::Value& dictionary, std::string_view key);
const std::string* stringForKey(const platform::Value& dictionary, std::string_view key);
const platform::Value* numberForKey(const platform::Value& dictionary, std::string_view key);

// Stores the object under the key; a missing object leaves the dictionary as it was.
void safeSetObject(platform::Value& dictionary, const std::optional<platform::Value>& object,
                   std::string key);

// A number's value in the field's range: reals truncate toward zero, NaN and anything that is
// not a number give 0 (false), values beyond the range give its nearest end.
int64_t integerValue(const platform::Value& number);
uint64_t unsignedValue(const platform::Value& number);
bool boolValue(const platform::Value& number);

// The entry read as a number field: 0 or false when absent or not a number.
int64_t integerForKey(const platform::Value& dictionary, std::string_view key);
uint64_t unsignedForKey(const platform::Value& dictionary, std::string_view key);
bool boolForKey(const platform::Value& dictionary, std::string_view key);
// The entry when it is a text, as an owned copy.
std::optional<std::string> optionalStringForKey(const platform::Value& dictionary,
                                                std::string_view key);

}  // namespace Safe
