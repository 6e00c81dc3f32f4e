#pragma once

#include <optional>
#include <string>

// Base64 of file contents in envelopes and control replies.
namespace Base64Text {

std::string encode(const std::string& data);
// Blanks and line breaks are skipped; nothing for a text that is not Base64.
std::optional<std::string> decode(const std::string& text);

}  // namespace Base64Text
