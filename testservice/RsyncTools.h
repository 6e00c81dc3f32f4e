#pragma once

#include <optional>
#include <string>

// librsync on in-memory files: the signature of a stored file, and a delta applied to it.
namespace RsyncTools {

std::optional<std::string> signature(const std::string& file);
std::optional<std::string> delta(const std::string& signature, const std::string& newFile);
std::optional<std::string> patch(const std::string& basis, const std::string& delta);

}  // namespace RsyncTools
