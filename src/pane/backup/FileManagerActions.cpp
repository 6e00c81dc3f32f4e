/*
 * Runs busctl to call the file manager on the session bus and runs xdg-open when that command
 * fails.
 */
#include "pane/backup/FileManagerActions.h"

#include <QUrl>
#include <filesystem>

namespace {

bool callFileManager(const char* method, const std::string& path, const ProgramRunner& run) {
    // The signature reads as an array of strings followed by a string, and "1" is the array's
    // length.
    return run({"busctl", "--user", "call", "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method, "ass", "1",
                FileManagerActions::fileURL(path), ""})
        .succeeded();
}

}  // namespace

namespace FileManagerActions {

void showFolder(const std::string& path, const ProgramRunner& run) {
    if (!callFileManager("ShowFolders", path, run)) run({"xdg-open", path});
}

void showItem(const std::string& path, const ProgramRunner& run) {
    // xdg-open would open the file itself, so for /a/b.txt it is given /a.
    if (!callFileManager("ShowItems", path, run))
        run({"xdg-open", std::filesystem::path(path).parent_path().string()});
}

std::string fileURL(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded().toStdString();
}

}  // namespace FileManagerActions
