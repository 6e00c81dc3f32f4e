#pragma once

#include <string>

// The drive's places on the desktop: the link "(s) Drive" in the desktop folder and the
// file manager's sidebar favourite. The favourite is a line of the GTK bookmarks
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, made when missing) and, where the file already exists,
// an entry of the KDE places ($XDG_DATA_HOME/user-places.xbel). An item counts as the drive's
// when its shown name is "sDrive" or "(s) Drive"; a custom label wins over the folder's name.
//
// Threads: any; edits of the favourites files are serialised within the process. Failures
// are ignored: the drive works without them.
namespace STVFinderIntegrationTools {

// Removes every favourite of the drive's.
void removeSharedItem();
// removeSharedItem(), then one favourite for the folder at the end of each list, labelled with
// the drive's name (the folder's own name, "sDrive", is not the one the user knows).
void addNewPathToSharedFileList(const std::string& path);
// A symbolic link to `path` at the desktop link's place; an item already there stays.
void addDesktopShortcutForPath(const std::string& path);
void removeDesktopShortcut();

// The favourites files, for tests; empty when the user's folders cannot be found.
std::string gtkBookmarksPath();
std::string kdePlacesPath();

}  // namespace STVFinderIntegrationTools
