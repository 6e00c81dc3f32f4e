#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/database/SQLiteError.h"

struct sqlite3;
class SQLiteResultSet;
class SQLiteStatement;

// One connection to one database file, opened without following links, in SQLite's defensive
// mode and with an untrusted schema. Statements and result sets made from it share the
// connection, so it is freed only when the last of them is gone.
class SQLiteDatabase {
  public:
    enum class OpenMode {
        CreateIfMissing,
        // Fails when no file is at the path, so a mere look at a path never leaves a new
        // empty database behind.
        ExistingOnly,
        // An existing file, for reading only, by a program that reads another's database; the
        // connection may be used from several threads at once.
        ReadOnly,
    };

    explicit SQLiteDatabase(std::string path);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    const std::string& databasePath() const { return path_; }

    bool open(SQLiteError* error = nullptr, OpenMode mode = OpenMode::CreateIfMissing);
    void close();
    // Open, and able to read the schema.
    bool goodConnection();

    std::shared_ptr<SQLiteStatement> prepareStatement(const std::string& sql,
                                                      SQLiteError* error = nullptr);
    // A query without values; the result set keeps its statement.
    std::shared_ptr<SQLiteResultSet> executeQuery(const std::string& sql,
                                                  SQLiteError* error = nullptr);

    bool beginTransaction(SQLiteError* error = nullptr);
    bool commitTransaction(SQLiteError* error = nullptr);
    bool rollbackTransaction(SQLiteError* error = nullptr);

    // Table names are compared as SQLite compares them: without regard to case.
    bool tableExists(const std::string& name);

    // The handle itself, for SQLite calls the layer does not wrap; nullptr when not open.
    sqlite3* sqliteHandle() const;

    // How often so far a connection of this process found a lock it needed held by another
    // and waited: one that holds the write lock over many statements can tell that others wait.
    static std::uint64_t lockWaits();

    struct Connection;

  private:
    bool executeStatement(const std::string& sql, SQLiteError* error);

    std::string path_;
    std::shared_ptr<Connection> connection_;
};
