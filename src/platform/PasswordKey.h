#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// PBKDF2 with HMAC-SHA-256 (RFC 8018): `length` bytes of key from a password and salt.
// Nothing when `iterations` is 0 or the length is beyond what the function defines.
std::optional<std::string> passwordKey(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length);

}  // namespace platform
