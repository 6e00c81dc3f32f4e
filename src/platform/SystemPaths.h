#pragma once

#include <optional>
#include <string>

// The one place that says where the system's files live on Linux.
//
// Per-user folders follow the XDG base-directory variables for the current user; for another
// user (a root program acting on a user's behalf) they are the XDG defaults below that user's
// home from the password database. System-wide folders sit below $STOVARI_ROOT, which is empty
// in production and a sandbox folder in tests and demos.
//
// Every function that needs a home folder answers nothing when the home cannot be found, so a
// missing value is never formatted into a path.
namespace platform::paths {

// $STOVARI_ROOT without a trailing separator; "" when unset.
std::string root();

// The name of the user the process runs as (password database; "" when it has no entry).
std::string currentUserName();

// A name that can safely stand as one path component and names a user: not empty, not "." or
// "..", no "/" and no NUL, at most 256 bytes.
bool isValidUserName(const std::string& userName);

// The current user's home: HOME when set to an absolute path, else the password database's.
std::optional<std::string> homeDirectory();

// A named user's home from the password database (never from HOME); nothing for an invalid
// or unknown name. The current user's name gives homeDirectory().
std::optional<std::string> homeDirectoryOfUser(const std::string& userName);

// Per-user folders. An empty user name means the current user.
std::optional<std::string> userDataHome(const std::string& userName = "");  // $XDG_DATA_HOME
std::optional<std::string> userApplicationSupport(
    const std::string& userName = "");                                         // data/Stovari
std::optional<std::string> userPreferences(const std::string& userName = "");  // config/Stovari
// The preferences every program of the user shares (the configured-accounts list).
std::optional<std::string> userSharedPreferences(const std::string& userName = "");
std::optional<std::string> userLaunchAgents(const std::string& userName = "");
std::optional<std::string> userLogs(const std::string& userName = "");  // state/Stovari/Logs
std::optional<std::string> userKeychains(const std::string& userName = "");
std::optional<std::string> userDesktop(const std::string& userName = "");
// $XDG_CACHE_HOME (default ~/.cache): files that may be lost, such as a downloaded update.
std::optional<std::string> userCacheHome(const std::string& userName = "");

// System-wide folders.
std::string systemLaunchAgents();        // <root>/usr/share/stovari/LaunchAgents
std::string systemApplicationSupport();  // <root>/usr/share/stovari (the settings seed)
std::string productFolder();             // <root>/usr/lib/stovari (installed programs)
std::string productRuntimeFolder();      // <root>/var/lib/stovari
std::string systemSocketFolder();        // <root>/run/stovari (the root daemon's sockets)
std::string systemPreferences();         // <root>/etc/stovari
std::string systemLogs();                // <root>/var/log/stovari

}  // namespace platform::paths
