#pragma once

#include <sqlite3.h>

#include <string>

#include "agent/database/STVDeviceDatabaseConnection.h"

// The file table's insert with every column given; a row whose id or name is taken is left out.
inline constexpr const char* kPlainFileInsert =
    "INSERT OR IGNORE INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
    "synchronized, scanned, retry_count, courier_drive_id, md5, modify_date, size, fcr, "
    "change_date, inode) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The journal's insert: id, type, date, file id, path and original path, no retries yet.
inline constexpr const char* kPlainJournalInsert =
    "INSERT INTO eventjournal VALUES (?, ?, ?, ?, ?, ?, 0)";

// A plain statement of the C API, finished when it goes.
class PlainStatement {
  public:
    PlainStatement(sqlite3* db, const char* sql) : db_(db) {
        sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    }
    ~PlainStatement() { sqlite3_finalize(statement_); }
    PlainStatement(const PlainStatement&) = delete;
    PlainStatement& operator=(const PlainStatement&) = delete;
    sqlite3_stmt* operator*() const { return statement_; }
    // Bound without a copy, so the text must outlive the run.
    void text(int index, const std::string& value) const {
        sqlite3_bind_text(statement_, index, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
    }
    void text(int index, std::string&& value) const = delete;
    void text(int index, const char* value) const {
        sqlite3_bind_text(statement_, index, value, -1, SQLITE_STATIC);
    }
    // Steps through every row and resets.
    void run() const {
        while (sqlite3_step(statement_) == SQLITE_ROW) {
        }
        sqlite3_reset(statement_);
    }
    void exec(const char* sql) const { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

inline sqlite3* handleOf(STVDeviceDatabaseConnection& connection) {
    return connection.databaseHandler()->database()->sqliteHandle();
}

// A new row of the file table by kPlainFileInsert, as a scan or a notice stores it: no checksum,
// never uploaded; a file's change time (nanoseconds) and inode number, a folder's none. The texts
// must outlive the run.
inline void insertNewFileRow(const PlainStatement& insert, const std::string& id,
                             const std::string& parentID, const char* deviceID, bool folder,
                             const std::string& name, const std::string& modified,
                             sqlite3_int64 size, sqlite3_int64 changed = 0,
                             sqlite3_int64 inode = 0) {
    insert.text(1, id);
    insert.text(2, parentID);
    insert.text(3, deviceID);
    sqlite3_bind_int(*insert, 4, folder ? 1 : 0);
    insert.text(5, name);
    insert.text(6, name);
    sqlite3_bind_null(*insert, 7);
    sqlite3_bind_null(*insert, 8);
    sqlite3_bind_int(*insert, 9, 0);
    sqlite3_bind_null(*insert, 10);
    sqlite3_bind_null(*insert, 11);
    insert.text(12, modified);
    sqlite3_bind_int64(*insert, 13, size);
    sqlite3_bind_null(*insert, 14);
    if (folder) {
        sqlite3_bind_null(*insert, 15);
        sqlite3_bind_null(*insert, 16);
    } else {
        sqlite3_bind_int64(*insert, 15, changed);
        sqlite3_bind_int64(*insert, 16, inode);
    }
    insert.run();
}

// A row of the journal by kPlainJournalInsert. The texts must outlive the run.
inline void insertJournalRow(const PlainStatement& insert, const std::string& id, const char* type,
                             const std::string& date, const std::string& fileID,
                             const std::string& path) {
    insert.text(1, id);
    insert.text(2, type);
    insert.text(3, date);
    insert.text(4, fileID);
    insert.text(5, path);
    insert.text(6, "");
    insert.run();
}
