#pragma once

#include <optional>
#include <string>

// The product's places in the user's folders that the settings window, the virtual drive and
// the tray app share. Each answers nothing when the user's home cannot be found.
namespace ApplicationsPaths {

inline constexpr char kApplicationDirectoryName[] = "Stovari";
inline constexpr char kStoDrivePath[] = "sDrive";
// The drive's one name wherever a person reads it: the desktop link, the file manager's
// favourite and the windows' texts.
inline constexpr char kStoDriveShortcutPath[] = "(s) Drive";

// The virtual drive's folder in the user's product folder; not created here.
std::optional<std::string> stodrivePath();
std::optional<std::string> userDesktopPath();
// The drive's link on the desktop.
std::optional<std::string> stodriveDesktopShortcutPath();

}  // namespace ApplicationsPaths
