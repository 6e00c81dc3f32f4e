#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. `accept`, when given,
// must also accept every code point, so that a caller can refuse what its format cannot carry
// (NUL, control characters).
bool isStrictUtf8(std::string_view text, bool (*accept)(std::uint32_t point) = nullptr);

}  // namespace platform
