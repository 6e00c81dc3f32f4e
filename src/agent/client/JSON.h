#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/PropertyList.h"
#include "platform/Value.h"

// The agent's own JSON writer for the metrics message. Every scalar is written as a quoted
// text, as the service reads it: numbers as their decimal text, flags as "1" or "0", the null
// value as "null" and an empty text as "temporary".
namespace JSON {

std::string serializeText(const std::string& text);
std::string serializeNull();
std::string serializeNumber(std::int64_t number);
std::string serializeNumber(std::uint64_t number);
std::string serializeBool(bool flag);
// Elements and member values already written.
std::string serializeArray(const std::vector<std::string>& elements);
std::string serializeDictionary(const std::vector<std::pair<std::string, std::string>>& members);

// Replies nested deeper than this are not read: the conversions below recurse, and the
// property lists draw the same line.
inline constexpr int kMaxDepth = platform::plist::kMaxDepth;

// A reply's text read as JSON; a discarded value when it is no JSON or nests arrays and
// objects deeper than kMaxDepth.
nlohmann::json parseReply(std::string_view text);

// A JSON value read from a reply, as a value of the agent's own kinds.
platform::Value valueFromJSON(const nlohmann::json& json);

}  // namespace JSON
