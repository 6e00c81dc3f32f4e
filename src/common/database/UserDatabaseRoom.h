#pragma once

#include <optional>
#include <string>

// A volume's database folder is shared: every user may create names in it (sticky, writable by
// all), and the names of the databases are easy to guess. So that a file another user made at
// a user's name can never keep him from backing up, nor ever be opened as his database, a user
// whose name in a shared folder is not his own file keeps his databases in a room of his own
// there: a folder "Stovari-<uid>-XXXXXX" (random letters) that he made, mode 0700, found by
// its owner and mode, never by its name alone. A database the user already keeps under the
// shared name goes on being used there, unless another user's SQLite companion file lies
// beside it ("-journal", or one of its safety copy's): then his own files move into his room.
// Stateless; any thread of the user's programs.
namespace UserDatabaseRoom {

// The path the user's database with the shared path is used at. The shared path itself when
// its folder is not shared, when the folder is missing, or when the user's own database is
// there; otherwise the same name in the user's room, which is made when `make` and there is
// none (without one, and not making it, the shared path).
std::string databasePath(const std::string& sharedPath, bool make);

// The user's room in the folder, when he has one.
std::optional<std::string> existingRoom(const std::string& folder);

}  // namespace UserDatabaseRoom
