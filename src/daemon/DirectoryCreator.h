#pragma once

#include <string>

// Makes the folder that holds a volume's databases where users may not write, for the
// settings window. Only "<mount point of a mounted volume>/.stovari" is made (or "/.stovari"):
// the path is walked from "/" one folder at a time without following links, an existing
// folder is left as it is, and a new one belongs to root with mode 1777 (every user may create
// a database in it, nobody may remove another's). Stateless; any thread.
namespace DirectoryCreator {

inline constexpr char kFolderName[] = ".stovari";

// LocalMessages::kFolderCreated when the folder exists afterwards, otherwise why not.
std::string mkdir(const std::string& path);

}  // namespace DirectoryCreator
