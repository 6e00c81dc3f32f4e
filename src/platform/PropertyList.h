#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Property lists in their XML and binary forms, read and written through libplist.
//
// Writing fails, rather than storing something else, for what a property list cannot hold:
// a null value anywhere, text or keys that are not UTF-8 or contain NUL, and in the XML form
// characters that XML cannot carry. Integers keep their sign: negative numbers and unsigned
// ones above the signed range both come back as written. Dates keep microseconds in the binary
// form and whole seconds in the XML form.
//
// Reading refuses input that would exhaust the reader (nesting deeper than kMaxDepth, or a
// binary list whose shared parts unfold into more than kMaxNodes values), because files of
// other users may be read by a privileged program. Integers read back signed when they fit.
namespace platform::plist {

inline constexpr int kMaxDepth = 512;
inline constexpr std::size_t kMaxNodes = 1 << 20;
// Larger files are not read: settings, preferences and launch descriptions are small.
inline constexpr std::size_t kMaxFileSize = 64 << 20;

std::optional<std::string> toXml(const Value& value);
std::optional<std::string> toBinary(const Value& value);

std::optional<Value> fromXml(std::string_view text);
std::optional<Value> fromBinary(std::string_view bytes);
// Either form, told apart by the first bytes.
std::optional<Value> fromBytes(std::string_view bytes);

// A regular file in either form; nothing when it cannot be read or parsed.
std::optional<Value> readFile(const std::string& path, bool followSymlink = true);

}  // namespace platform::plist
