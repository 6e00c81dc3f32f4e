#pragma once

#include <string>

#include "pane/ProgramRunner.h"

// What the backup tab asks of the desktop's file manager, through the tools it runs: open a
// folder, or show a file selected in its folder. The file manager's bus interface
// (org.freedesktop.FileManager1) comes first; where no file manager answers there, the
// desktop's opener (xdg-open) opens the folder. The outcome is not reported.
namespace FileManagerActions {

void showFolder(const std::string& path, const ProgramRunner& run);
void showItem(const std::string& path, const ProgramRunner& run);
// The address of a local file, percent-encoded.
std::string fileURL(const std::string& path);

}  // namespace FileManagerActions
