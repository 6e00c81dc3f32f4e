#include "common/ApplicationsPaths.h"

#include "platform/SystemPaths.h"

namespace ApplicationsPaths {
namespace {

std::optional<std::string> below(const std::optional<std::string>& folder, const char* name) {
    if (!folder) return std::nullopt;
    return *folder + "/" + name;
}

}  // namespace

std::optional<std::string> stodrivePath() {
    // The user's product folder is the data folder followed by kApplicationDirectoryName.
    return below(below(platform::paths::userDataHome(), kApplicationDirectoryName), kStoDrivePath);
}

std::optional<std::string> userDesktopPath() {
    return platform::paths::userDesktop();
}

std::optional<std::string> stodriveDesktopShortcutPath() {
    return below(userDesktopPath(), kStoDriveShortcutPath);
}

}  // namespace ApplicationsPaths
