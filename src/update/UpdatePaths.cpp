/*
 * Joins platform folders with fixed names to give the places an update uses; publicKeyPath() alone
 * looks into the settings file first, anew on each call.
 */
#include "update/UpdatePaths.h"

#include "platform/PropertyList.h"
#include "platform/SystemPaths.h"

namespace UpdatePaths {

std::optional<std::string> downloadFolder(const std::string& userName) {
    auto home = userName.empty() ? platform::paths::homeDirectory()
                                 : platform::paths::homeDirectoryOfUser(userName);
    // Without a known home there is no path, and callers must handle the empty result.
    if (!home) return std::nullopt;
    return *home + "/" + kDownloadFolder;
}

std::string launcherPath() {
    return platform::paths::productFolder() + "/" + kUpdateLauncherName;
}

std::string lockFilePath() {
    return platform::paths::productRuntimeFolder() + "/update.lock";
}

std::string settingsFilePath() {
    return platform::paths::systemPreferences() + "/" + kSettingsName;
}

std::string publicKeyPath() {
    // Root's own settings: a link there is not followed.
    if (auto settings = platform::plist::readFile(settingsFilePath(), false)) {
        const std::string* path = (*settings)[kPublicKeyFileKey].asText();
        // An entry that is not text or is empty falls through to the default, as does a settings
        // file that cannot be read.
        if (path != nullptr && !path->empty()) return *path;
    }
    return platform::paths::systemApplicationSupport() + "/" + kDefaultPublicKeyName;
}

}  // namespace UpdatePaths
