#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The data type's Base64 group: file data, signatures and certificates in messages.
namespace Base64 {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 with "=" padding and no line breaks; empty data gives "".
std::string base64Encoding(const Bytes& data);
std::string base64Encoding(const std::uint8_t* data, std::size_t length);

// Decodes leniently: blanks and line breaks are skipped and padding may be missing, but any
// other character outside the alphabet makes the text invalid. Nothing for an invalid text.
std::optional<Bytes> dataWithBase64EncodedString(const std::string& text);

}  // namespace Base64
