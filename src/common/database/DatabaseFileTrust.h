#pragma once

#include <optional>
#include <string>
#include <vector>

// Device databases lie on volumes that other local users may reach, and their event journal
// drives deletions at the service. A database file, its copies and SQLite's side files are
// therefore read or changed only while the user alone controls them:
// - each is a regular file, never a symbolic link, owned by the user and writable by nobody
//   else (neither group nor others);
// - every folder from "/" down to it is a real folder, never a symbolic link, owned by the
//   user or by root; a folder that others may write must be sticky, so that nobody else can
//   rename, replace or delete the user's items in it.
// The folders are walked and the file examined on descriptors opened without following links.
// Under these rules only the user (or root) can swap an item between a check and SQLite's own
// opening by path. A refusal is a text that names the item and the reason. Stateless; any thread.
namespace DatabaseFileTrust {

// SQLite's own companions of a database file: "-journal", "-wal", "-shm".
const std::vector<std::string>& sideFileSuffixes();

// Why the item at the path, or a folder above it, cannot be trusted; nothing when it can. A
// missing item is no reason, its folders still count.
std::optional<std::string> refusalOfFile(const std::string& path);
// The file at the path and SQLite's side files beside it. Another user's "-wal" or "-shm" is
// no reason: the system never uses them.
std::optional<std::string> refusalOfFileAndSideFiles(const std::string& path);

// Makes sure that the user's own file is at the path, and gives it mode 0600. It is examined
// on a path descriptor, opened without following links, which holds no lock: closing an
// ordinary descriptor of a database file would drop every lock that the process's other
// connections hold on it. With `create`, a missing file is made with owner-only permissions
// first. `refusal` says why the file cannot be used.
struct PreparedFile {
    bool created = false;
    std::optional<std::string> refusal;
};
PreparedFile prepareFile(const std::string& path, bool create);

// Something is at the path, a symbolic link (even a dangling one) included.
bool exists(const std::string& path);
// A regular file of the user, not a link.
bool isOwnFile(const std::string& path);
// Deletes the item only when it is the user's own regular file; true when it did.
bool removeOwnFile(const std::string& path);

// Logs the refusal of a database file as a WARN line.
void logRefusal(const std::string& path, const std::string& refusal);

}  // namespace DatabaseFileTrust
