#pragma once

#include <string>

// The order in which folder names are listed: case-insensitive, width-insensitive (a full-width
// letter sorts as its ordinary form), runs of digits compared by their value ("Folder 2" before
// "folder 10"), and, for names that are still equal, their bytes, so that the order is total
// and the same on every machine whatever the locale. Names are UTF-8; a byte that is not part
// of a valid character sorts by its value, after every character.
namespace FolderNameOrder {

// Negative, zero or positive as a sorts before, with or after b. Zero only for equal bytes.
int compare(const std::string& a, const std::string& b);
inline bool less(const std::string& a, const std::string& b) {
    return compare(a, b) < 0;
}

}  // namespace FolderNameOrder
