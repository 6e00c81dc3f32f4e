#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. `accept`, when given,
// must also accept every code point, so that a caller can refuse what its format cannot carry
// (NUL, control characters).
bool isStrictUtf8(std::string_view text, bool (*accept)(std::uint32_t point) = nullptr);

// The text with every byte that does not begin a strict UTF-8 character, or begins one that
// `accept` refuses, replaced by U+FFFD; decoding goes on at the next byte. For texts where a
// readable approximation beats refusing the whole text.
std::string replacingInvalidUtf8(std::string_view text,
                                 bool (*accept)(std::uint32_t point) = nullptr);

}  // namespace platform
