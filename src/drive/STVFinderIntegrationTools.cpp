#include "drive/STVFinderIntegrationTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "agent/client/URLText.h"
#include "common/ApplicationsPaths.h"
#include "platform/FileContents.h"
#include "platform/SystemPaths.h"

namespace STVFinderIntegrationTools {
namespace {

constexpr std::size_t kLargestList = 4 * 1024 * 1024;

std::mutex& listLock() {
    static std::mutex lock;
    return lock;
}

bool isDriveName(const std::string& name) {
    return name == ApplicationsPaths::kStoDrivePath ||
           name == ApplicationsPaths::kStoDriveShortcutPath;
}

std::string fileURL(const std::string& path) {
    std::string url = "file://";
    std::stringstream components(path);
    for (std::string component; std::getline(components, component, '/');) {
        if (component.empty()) continue;
        url += "/" + URLText::percentEncode(component);
    }
    return url;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The last component of a URL's path, unescaped.
std::string lastComponent(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string escaped = path.substr(path.rfind('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            int high = hexValue(escaped[i + 1]);
            int low = hexValue(escaped[i + 2]);
            if (high >= 0 && low >= 0) {
                name += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        name += escaped[i];
    }
    return name;
}

std::optional<std::string> readList(const std::string& path) {
    return platform::files::readContents(path, kLargestList);
}

// GTK bookmarks: one "URL[ label]" a line.
std::string withoutDriveLines(const std::string& contents) {
    std::string kept;
    std::stringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        std::size_t blank = line.find(' ');
        std::string name =
            blank == std::string::npos ? lastComponent(line) : line.substr(blank + 1);
        if (!line.empty() && isDriveName(name)) continue;
        kept += line + "\n";
    }
    return kept;
}

void editGtkBookmarks(const std::string* added) {
    std::string path = gtkBookmarksPath();
    if (path.empty()) return;
    auto contents = readList(path);
    std::string kept = withoutDriveLines(contents.value_or(""));
    if (added) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        kept += fileURL(*added) + " " + ApplicationsPaths::kStoDriveShortcutPath + "\n";
    } else if (!contents || kept == *contents) {
        return;
    }
    platform::files::replaceContents(path, kept);
}

// KDE places: <bookmark href="URL"><title>name</title>…</bookmark> under <xbel>.
void editKdePlaces(const std::string* added) {
    std::string path = kdePlacesPath();
    if (path.empty()) return;
    auto contents = readList(path);
    if (!contents) return;
    pugi::xml_document document;
    if (!document.load_buffer(contents->data(), contents->size(),
                              pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype))
        return;
    pugi::xml_node root = document.child("xbel");
    if (!root) return;
    bool changed = false;
    for (pugi::xml_node bookmark = root.child("bookmark"); bookmark;) {
        pugi::xml_node next = bookmark.next_sibling("bookmark");
        std::string title = bookmark.child_value("title");
        std::string name =
            title.empty() ? lastComponent(bookmark.attribute("href").value()) : title;
        if (isDriveName(name)) {
            root.remove_child(bookmark);
            changed = true;
        }
        bookmark = next;
    }
    if (added) {
        pugi::xml_node bookmark = root.append_child("bookmark");
        bookmark.append_attribute("href") = fileURL(*added).c_str();
        bookmark.append_child("title").text() = ApplicationsPaths::kStoDriveShortcutPath;
        changed = true;
    }
    if (!changed) return;
    std::ostringstream written;
    document.save(written, "  ");
    platform::files::replaceContents(path, written.str());
}

}  // namespace

std::string gtkBookmarksPath() {
    auto preferences = platform::paths::userPreferences();
    if (!preferences) return "";
    // The product's preferences folder stands in the user's configuration folder.
    return (std::filesystem::path(*preferences).parent_path() / "gtk-3.0" / "bookmarks").string();
}

std::string kdePlacesPath() {
    auto data = platform::paths::userDataHome();
    return data ? *data + "/user-places.xbel" : "";
}

void removeSharedItem() {
    std::lock_guard<std::mutex> guard(listLock());
    editGtkBookmarks(nullptr);
    editKdePlaces(nullptr);
}

void addNewPathToSharedFileList(const std::string& path) {
    std::lock_guard<std::mutex> guard(listLock());
    editGtkBookmarks(&path);
    editKdePlaces(&path);
}

void addDesktopShortcutForPath(const std::string& path) {
    auto link = ApplicationsPaths::stodriveDesktopShortcutPath();
    if (!link) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(*link).parent_path(), ignored);
    (void)symlink(path.c_str(), link->c_str());
}

void removeDesktopShortcut() {
    auto link = ApplicationsPaths::stodriveDesktopShortcutPath();
    struct stat facts {};
    // Only the link the drive makes goes; an item of the user's own of that name stays.
    if (!link || lstat(link->c_str(), &facts) != 0 || !S_ISLNK(facts.st_mode)) return;
    unlink(link->c_str());
}

}  // namespace STVFinderIntegrationTools
