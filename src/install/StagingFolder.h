#pragma once

#include <optional>
#include <string>

// Where the setup engine unpacks its archive: a fresh mkdtemp folder below
// <root>/var/lib/stovari/staging, a folder that only the engine's user (root) owns and may
// enter (0700), so no other user can plant or swap files that root then copies or runs.
namespace StagingFolder {

inline constexpr char kTemporaryDirectoryName[] = "StovariInstallerTemporaryDirectory";

std::string stagingRoot();

// Makes the staging root when missing (and its parents, 0755), checks it (a real folder, not
// a link, owned by the effective user, mode 0700) and makes a new folder in it. Nothing, with
// the reason in *error, when the root cannot be made or is not as it must be.
std::optional<std::string> makeTemporaryDirectory(std::string* error);

}  // namespace StagingFolder
