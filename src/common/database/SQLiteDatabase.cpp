#include "common/database/SQLiteDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/database/SQLiteResultSet.h"
#include "common/database/SQLiteStatement.h"

struct SQLiteDatabase::Connection {
    sqlite3* db = nullptr;
    // When the statement under way began to wait for another connection's lock.
    std::chrono::steady_clock::time_point waitingSince;
    ~Connection() {
        // Statements still alive keep this object alive, so none is left unfinished here.
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

namespace {

// Several connections of one device write to the same file; waiting a while for another
// connection's lock is better than failing the statement at once.
constexpr std::chrono::seconds kBusyTimeout{10};

std::atomic<std::uint64_t> lockWaitCount{0};

// The lock is most often held for a commit, which ends within a millisecond or two: the first
// waits are short, so that the statement goes on soon after the lock is let go, and they grow to
// 2 ms. (SQLite's own handler sleeps 1, 2, 5, 10 ms and more: a backup of many small files, a
// commit each, spent much of its time in such sleeps on the connections reading beside it.)
int waitForLock(void* data, int count) {
    using std::chrono::microseconds;
    auto& since = *static_cast<std::chrono::steady_clock::time_point*>(data);
    lockWaitCount.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        since = now;
    } else if (now - since >= kBusyTimeout) {
        return 0;
    }
    constexpr microseconds kFirstWait{50};
    constexpr microseconds kLongestWait{2000};
    std::this_thread::sleep_for(std::min(kFirstWait * (1 << std::min(count, 6)), kLongestWait));
    return 1;
}

void fill(SQLiteError* error, int code, std::string message) {
    if (error != nullptr) *error = SQLiteError{code, std::move(message)};
}

void fillFromHandle(SQLiteError* error, sqlite3* db, int code) {
    fill(error, code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// The system's databases never use a write-ahead log, but SQLite reads one that lies beside a
// database file whatever mode the file is in, and its frames then stand for pages of the
// database. In a shared folder another user can put one there; SQLite therefore sees only a
// log that is the user's own regular file, which nobody else may write. Everything else goes
// to the platform's own file system layer.
sqlite3_vfs* platformFileSystem = nullptr;

bool isWriteAheadLog(const char* path) {
    const std::string_view name(path ? path : "");
    return name.size() > 4 && name.substr(name.size() - 4) == "-wal";
}

bool isUntrusted(const struct stat& facts) {
    return !S_ISREG(facts.st_mode) || facts.st_uid != geteuid() ||
           (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool isUntrusted(const char* path) {
    struct stat facts {};
    return lstat(path, &facts) == 0 && isUntrusted(facts);
}

int accessOwnLogOnly(sqlite3_vfs*, const char* path, int flags, int* result) {
    if (isWriteAheadLog(path)) {
        // Asked before every read transaction: a log that is not there is looked for once.
        struct stat facts {};
        const bool found = lstat(path, &facts) == 0;
        if ((!found && errno == ENOENT) || (found && isUntrusted(facts))) {
            *result = 0;
            return SQLITE_OK;
        }
    }
    return platformFileSystem->xAccess(platformFileSystem, path, flags, result);
}

int openOwnLogOnly(sqlite3_vfs*, sqlite3_filename path, sqlite3_file* file, int flags,
                   int* outFlags) {
    if ((flags & SQLITE_OPEN_WAL) != 0 && path && isUntrusted(path)) {
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    return platformFileSystem->xOpen(platformFileSystem, path, file, flags, outFlags);
}

// Registered once; every connection of the system opens through it.
const char* ownLogFileSystem() {
    static sqlite3_vfs fileSystem = [] {
        platformFileSystem = sqlite3_vfs_find(nullptr);
        sqlite3_vfs copy = *platformFileSystem;
        copy.pNext = nullptr;
        copy.zName = "stovari-own-log";
        copy.xOpen = openOwnLogOnly;
        copy.xAccess = accessOwnLogOnly;
        return copy;
    }();
    static const bool registered = sqlite3_vfs_register(&fileSystem, 0) == SQLITE_OK;
    return registered ? fileSystem.zName : nullptr;
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(std::string path) : path_(std::move(path)) {}

SQLiteDatabase::~SQLiteDatabase() = default;

bool SQLiteDatabase::open(SQLiteError* error, OpenMode mode) {
    if (connection_) return true;
    // A link anywhere in the path is refused: the file opened must be the one named.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
    if (mode == OpenMode::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
    if (mode == OpenMode::ReadOnly)
        flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, ownLogFileSystem());
    if (rc != SQLITE_OK) {
        fillFromHandle(error, db, rc);
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    connection_ = std::make_shared<Connection>();
    connection_->db = db;
    sqlite3_busy_handler(db, waitForLock, &connection_->waitingSince);
    // A database file may come from elsewhere: no statement may corrupt it on purpose, and
    // its schema's triggers and views may call no function with side effects.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return true;
}

std::uint64_t SQLiteDatabase::lockWaits() {
    return lockWaitCount.load(std::memory_order_relaxed);
}

void SQLiteDatabase::close() {
    connection_.reset();
}

bool SQLiteDatabase::goodConnection() {
    if (!connection_) return false;
    auto result = executeQuery("SELECT name FROM sqlite_master WHERE type='table'");
    if (!result) return false;
    bool good = result->nextAndReturnError() != SQLiteResultSet::Step::Error;
    result->close();
    return good;
}

std::shared_ptr<SQLiteStatement> SQLiteDatabase::prepareStatement(const std::string& sql,
                                                                  SQLiteError* error) {
    if (!connection_) {
        fill(error, SQLITE_MISUSE, "The database is not open");
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(connection_->db, sql.c_str(), static_cast<int>(sql.size()),
                                &statement, nullptr);
    if (rc != SQLITE_OK) {
        fillFromHandle(error, connection_->db, rc);
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (statement == nullptr) {  // only blanks or comments
        fill(error, SQLITE_MISUSE, "No statement in the text");
        return nullptr;
    }
    return std::make_shared<SQLiteStatement>(connection_, statement);
}

std::shared_ptr<SQLiteResultSet> SQLiteDatabase::executeQuery(const std::string& sql,
                                                              SQLiteError* error) {
    auto statement = prepareStatement(sql, error);
    return statement ? statement->executeQuery(error) : nullptr;
}

bool SQLiteDatabase::executeStatement(const std::string& sql, SQLiteError* error) {
    auto statement = prepareStatement(sql, error);
    if (!statement) return false;
    bool done = statement->executeUpdate(error);
    statement->close();
    return done;
}

bool SQLiteDatabase::beginTransaction(SQLiteError* error) {
    return executeStatement("BEGIN IMMEDIATE TRANSACTION", error);
}

bool SQLiteDatabase::commitTransaction(SQLiteError* error) {
    return executeStatement("COMMIT TRANSACTION", error);
}

bool SQLiteDatabase::rollbackTransaction(SQLiteError* error) {
    return executeStatement("ROLLBACK TRANSACTION", error);
}

bool SQLiteDatabase::tableExists(const std::string& name) {
    auto statement = prepareStatement(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? "
        "COLLATE NOCASE");
    if (!statement || !statement->bindParameters({name})) return false;
    auto result = statement->executeQuery();
    if (!result) return false;
    bool exists = result->next();
    result->close();
    statement->close();
    return exists;
}

sqlite3* SQLiteDatabase::sqliteHandle() const {
    return connection_ ? connection_->db : nullptr;
}
