#pragma once

#include <functional>
#include <string>

class SQLiteDatabase;

// The device databases found sound by a whole-file check in this run of the agent. The check
// reads the whole file (seconds for a large one) and used to run each time a connection that
// asked for it opened the file, three times or more in one start; it now runs once a start for
// each file, however many openings ask. A file is known by its path and its identity on disk,
// so a file put in its place (a copy restored after damage) is checked again, and a file found
// damaged meanwhile is forgotten. Any thread.
class STVCheckedDatabases {
  public:
    // Checks the open file unless it passed earlier in this run, and answers whether it is
    // sound. Each check that runs is logged with its time.
    static bool checkOnce(SQLiteDatabase& database, const std::string& path);
    // The next opening that asks checks the file again.
    static void forget(const std::string& path);

    // What a check runs: the database's integrity check unless replaced (a test makes it slow
    // to see who waits for it). An empty function restores it; answers the one it replaced.
    using Check = std::function<bool(SQLiteDatabase&)>;
    static Check replaceCheck(Check check);
};
