#pragma once

#include <optional>
#include <string>

// Where the programs of an update find each other and the update's files. The package is a
// zip archive with a detached signature beside it; the user's package fetcher downloads both
// into the user's cache folder, and the update launcher (root) takes them from there.
namespace UpdatePaths {

inline constexpr char kPackageName[] = "StovariUpdate.zip";
inline constexpr char kSignatureSuffix[] = ".sig";
inline constexpr char kPackageFetcherName[] = "PackageFetcher";
inline constexpr char kUpdateLauncherName[] = "UpdateLauncher";
// The setup engine at the top of the package, with its archive beside it.
inline constexpr char kEngineName[] = "SetupEngine";

// The system-wide settings file and its key naming the public key that packages are signed
// for; without it the key is kDefaultPublicKeyName in the product's data folder.
inline constexpr char kSettingsName[] = "com.stovari.StovariUpdater.plist";
inline constexpr char kPublicKeyFileKey[] = "UpdatePublicKeyFile";
inline constexpr char kDefaultPublicKeyName[] = "update-public-key.pem";

// Where the package is downloaded, below the user's home. The fetcher (the user) and the root
// daemon both take it from the home alone: root cannot see the user's environment, so a cache
// folder moved elsewhere by XDG_CACHE_HOME does not move it.
inline constexpr char kDownloadFolder[] = ".cache/stovari/update";

// <home>/.cache/stovari/update; an empty name means the current user.
std::optional<std::string> downloadFolder(const std::string& userName = "");
std::string launcherPath();      // <root>/usr/lib/stovari/UpdateLauncher
std::string lockFilePath();      // <root>/var/lib/stovari/update.lock: one update at a time
std::string publicKeyPath();     // from the setting, else the default
std::string settingsFilePath();  // <root>/etc/stovari/com.stovari.StovariUpdater.plist

}  // namespace UpdatePaths
