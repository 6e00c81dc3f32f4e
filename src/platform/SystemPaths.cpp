/*
 * Builds folder paths as strings from environment variables and the password database; it neither
 * creates folders nor checks that they exist. Per-user paths start in xdgFolder() or a home
 * lookup, and below() appends a component while passing a missing folder through unchanged.
 * System-wide paths are fixed suffixes on root(). Nothing is cached, so a changed variable shows
 * in the next call.
 */
#include "platform/SystemPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::paths {
namespace {

// An empty variable counts as unset.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

// A relative value is ignored, as the XDG base-directory rules ask, since its meaning would shift
// with the working directory.
std::optional<std::string> absoluteEnvironment(const char* name) {
    auto value = environment(name);
    if (!value || (*value)[0] != '/') return std::nullopt;
    return value;
}

// Stops at one character, so "/" survives, while "/srv/data//" becomes "/srv/data".
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct PasswordEntry {
    std::string name;
    std::string home;
};

// Shared by the lookups by uid and by name: `lookup` wraps the reentrant getpw call, and this
// function supplies its storage.
template <typename Lookup>
std::optional<PasswordEntry> passwordEntry(Lookup lookup) {
    // sysconf() gives -1 when the system states no size, hence the fallback of 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error to these calls: they return 0 and leave `found` null, so both
    // must be tested.
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // The fields point into `buffer`, which dies on return, so they are copied into strings here.
    return PasswordEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::optional<PasswordEntry> currentUserEntry() {
    uid_t uid = getuid();
    return passwordEntry(
        [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
}

// The empty name is tested first, which spares the usual call a password database lookup.
bool isCurrentUser(const std::string& userName) {
    return userName.empty() || userName == currentUserName();
}

// The XDG folder for the current user (variable, else <home>/<fallback>), or the XDG default
// below another user's home.
std::optional<std::string> xdgFolder(const std::string& userName, const char* variable,
                                     const char* fallback) {
    // With XDG_DATA_HOME=/srv/data/ the current user's data folder is /srv/data; with the variable
    // unset and home /home/guest it is /home/guest/.local/share.
    if (isCurrentUser(userName)) {
        if (auto value = absoluteEnvironment(variable)) return withoutTrailingSeparators(*value);
        auto home = homeDirectory();
        if (!home) return std::nullopt;
        return *home + "/" + fallback;
    }
    // The variables describe the user running this process, so they are not consulted for anyone
    // else.
    auto home = homeDirectoryOfUser(userName);
    if (!home) return std::nullopt;
    return *home + "/" + fallback;
}

std::optional<std::string> below(std::optional<std::string> folder, const char* name) {
    if (!folder) return std::nullopt;
    return *folder + "/" + name;
}

}  // namespace

std::string root() {
    return withoutTrailingSeparators(environment("STOVARI_ROOT").value_or(""));
}

std::string currentUserName() {
    auto entry = currentUserEntry();
    return entry ? entry->name : "";
}

bool isValidUserName(const std::string& userName) {
    if (userName.empty() || userName.size() > 256 || userName == "." || userName == "..") {
        return false;
    }
    // A NUL would cut the name short at c_str() in the password lookup, and so could match a
    // different user.
    return userName.find('/') == std::string::npos && userName.find('\0') == std::string::npos;
}

std::optional<std::string> homeDirectory() {
    if (auto home = absoluteEnvironment("HOME")) return withoutTrailingSeparators(*home);
    auto entry = currentUserEntry();
    // An entry without an absolute home counts as no home, so callers can append to the result
    // without checking it.
    if (!entry || entry->home.empty() || entry->home[0] != '/') return std::nullopt;
    return withoutTrailingSeparators(entry->home);
}

std::optional<std::string> homeDirectoryOfUser(const std::string& userName) {
    // Rejects the empty name too: here it does not stand for the current user, as it does in the
    // per-user folder functions.
    if (!isValidUserName(userName)) return std::nullopt;
    auto entry = passwordEntry([&userName](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(userName.c_str(), e, b, n, r);
    });
    if (!entry || entry->home.empty() || entry->home[0] != '/') return std::nullopt;
    return withoutTrailingSeparators(entry->home);
}

std::optional<std::string> userDataHome(const std::string& userName) {
    return xdgFolder(userName, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> userApplicationSupport(const std::string& userName) {
    // For another user whose home is /home/guest this gives /home/guest/.local/share/Stovari.
    return below(userDataHome(userName), "Stovari");
}

std::optional<std::string> userPreferences(const std::string& userName) {
    return below(xdgFolder(userName, "XDG_CONFIG_HOME", ".config"), "Stovari");
}

std::optional<std::string> userSharedPreferences(const std::string& userName) {
    return below(userPreferences(userName), "Shared");
}

std::optional<std::string> userLaunchAgents(const std::string& userName) {
    return below(userPreferences(userName), "LaunchAgents");
}

std::optional<std::string> userLogs(const std::string& userName) {
    return below(xdgFolder(userName, "XDG_STATE_HOME", ".local/state"), "Stovari/Logs");
}

std::optional<std::string> userKeychains(const std::string& userName) {
    // Nested calls carry a missing home outwards: if userDataHome() finds nothing, so does this.
    return below(userApplicationSupport(userName), "Keychains");
}

std::optional<std::string> userCacheHome(const std::string& userName) {
    return xdgFolder(userName, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::string> userDesktop(const std::string& userName) {
    // The desktop's name can be localised in user-dirs.dirs; XDG_DESKTOP_DIR wins when exported.
    if (isCurrentUser(userName)) {
        if (auto value = absoluteEnvironment("XDG_DESKTOP_DIR")) {
            return withoutTrailingSeparators(*value);
        }
        return below(homeDirectory(), "Desktop");
    }
    return below(homeDirectoryOfUser(userName), "Desktop");
}

std::string systemLaunchAgents() {
    // With STOVARI_ROOT=/tmp/box this is /tmp/box/usr/share/stovari/LaunchAgents; with it unset,
    // the path starts at /usr.
    return root() + "/usr/share/stovari/LaunchAgents";
}
std::string systemApplicationSupport() {
    return root() + "/usr/share/stovari";
}
std::string productFolder() {
    return root() + "/usr/lib/stovari";
}
std::string productRuntimeFolder() {
    return root() + "/var/lib/stovari";
}
std::string systemSocketFolder() {
    return root() + "/run/stovari";
}
std::string systemPreferences() {
    return root() + "/etc/stovari";
}
std::string systemLogs() {
    return root() + "/var/log/stovari";
}

}  // namespace platform::paths
