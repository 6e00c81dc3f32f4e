#include "agent/database/STVDeviceDatabaseConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "agent/database/DatabaseQueries.h"
#include "agent/database/STVCheckedDatabases.h"
#include "agent/database/STVCurrentTransactionsTableHandler.h"
#include "agent/database/STVDatabaseTableNames.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "common/STVFileTools.h"
#include "common/STVLogger.h"
#include "common/STVStovariTools.h"
#include "common/database/DatabaseFileTrust.h"
#include "common/database/SQLiteResultSet.h"

namespace {

// A removed row takes the files directly in it and its journal rows. Its files are found through
// the folder's own rows: the unary plus keeps SQLite from walking every file through the kinds'
// index instead, which it prefers once the table has more columns than it was made with.
constexpr const char* kFileDeleteTrigger =
    "CREATE TRIGGER [TRIGGER_file_DELETE] AFTER DELETE ON file BEGIN DELETE FROM file WHERE "
    "parent_id = OLD.file_id AND +is_folder=0; DELETE FROM eventjournal WHERE file_id = "
    "OLD.file_id; END;";

void runSetting(SQLiteDatabase& database, const char* sql) {
    if (auto result = database.executeQuery(sql)) {
        result->next();
        result->close();
    }
}

}  // namespace

std::unique_ptr<STVDeviceDatabaseConnection> STVDeviceDatabaseConnection::create(
    const std::string& dbFilePath, STVDeviceDatabaseConnectionDelegate* delegate, FileCheck check) {
    auto connection = std::make_unique<STVDeviceDatabaseConnection>(dbFilePath, delegate, check);
    if (!connection->createDatabase()) {
        STVLogger::defaultLogger().logWithLevel(STVLogLevelError, "", "Failed to create device DB.",
                                                true);
        return nullptr;
    }
    return connection;
}

STVDeviceDatabaseConnection::STVDeviceDatabaseConnection(
    std::string dbFilePath, STVDeviceDatabaseConnectionDelegate* delegate, FileCheck check)
    : dbFilePath_(std::move(dbFilePath)), delegate_(delegate), check_(check) {}

STVDeviceDatabaseConnection::~STVDeviceDatabaseConnection() {
    eventJournalHandler_.reset();
    deviceHandler_.reset();
    fscrHandler_.reset();
    fileHandler_.reset();
    transactionsHandler_.reset();
    // Withdraws a broken-database report that is still on its way to us.
    if (databaseHandler_) databaseHandler_->setDelegate(nullptr);
    databaseHandler_.reset();
}

bool STVDeviceDatabaseConnection::createDatabase() {
    // The journal drives deletions at the service: files that another user could control are
    // never opened, moved or deleted, and the device goes without its database.
    if (auto refusal = STVStovariTools::refusalOfDatabaseAtPath(dbFilePath_)) {
        DatabaseFileTrust::logRefusal(dbFilePath_, *refusal);
        return false;
    }
    // Made here with owner-only permissions, so the file is never readable by others, not
    // even for a moment; an existing one is set to them.
    const auto file = DatabaseFileTrust::prepareFile(dbFilePath_, /*create=*/true);
    if (file.refusal) {
        DatabaseFileTrust::logRefusal(dbFilePath_, *file.refusal);
        return false;
    }
    const bool existed = !file.created;
    auto database = std::make_unique<SQLiteDatabase>(dbFilePath_);
    if (!database->open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly)) return false;
    file_.reset(open(dbFilePath_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    STVFileTools::hideFileAtPath(dbFilePath_);

    // A file made just now has no tables yet; only a file that existed must have them.
    // A file another connection of the same opening has just checked, or one found sound
    // earlier in this run, is not read through again; damage found later is reported by the
    // statements that meet it.
    const bool intact = !existed ? STVStovariTools::integrityCheckForDatabase(*database)
                        : check_ == FileCheck::kFull
                            ? STVCheckedDatabases::checkOnce(*database, dbFilePath_)
                            : true;
    bool sound =
        intact && (!existed || STVStovariTools::checkIfRequiredTablesExistForDatabase(*database));
    if (!sound) {
        STVCheckedDatabases::forget(dbFilePath_);
        database.reset();  // let go of the broken file before it is moved
        if (DatabaseFileTrust::exists(dbFilePath_)) {
            if (!STVStovariTools::setAsideAndRestoreDatabaseWithPath(dbFilePath_) &&
                delegate_ != nullptr) {
                delegate_
                    ->deviceDatabaseConnectionDidFailedToBeInitializedDueToCorruptionOfDatabase(
                        this);
            }
        }
    }
    if (!existed) STVStovariTools::removeBackupOfDatabaseWithPath(dbFilePath_);
    if (!sound) return false;

    // The journal is the user's from the start, so nobody else can put one in its place
    // while the folder is shared (SQLite would roll a planted journal into the database).
    DatabaseFileTrust::prepareFile(dbFilePath_ + "-journal", /*create=*/true);
    applyConnectionSettings(*database);
    databaseHandler_ = STVDatabaseWrapper::create(std::move(database), this);
    createMissingTables();
    // SQLite deletes an empty journal beside a new file and makes its own: that one too must
    // be the user's.
    if (auto refusal = DatabaseFileTrust::refusalOfFileAndSideFiles(dbFilePath_)) {
        DatabaseFileTrust::logRefusal(dbFilePath_, *refusal);
        databaseHandler_->setDelegate(nullptr);
        databaseHandler_.reset();
        return false;
    }
    eventJournalHandler_ = std::make_unique<STVDBEventJournalTableHandler>(databaseHandler_);
    fscrHandler_ = std::make_unique<STVDBFSCRTableHandler>(databaseHandler_);
    deviceHandler_ = std::make_unique<STVDBDeviceTableHandler>(databaseHandler_);
    fileHandler_ = std::make_unique<STVDBFileTableHandler>(databaseHandler_);
    transactionsHandler_ = std::make_unique<STVCurrentTransactionsTableHandler>(databaseHandler_);
    return true;
}

bool STVDeviceDatabaseConnection::fileWasRemoved() const {
    struct stat facts {};
    return file_.isOpen() && fstat(file_.get(), &facts) == 0 && facts.st_nlink == 0;
}

void STVDeviceDatabaseConnection::applyConnectionSettings(SQLiteDatabase& database) {
    runSetting(database, "PRAGMA foreign_keys = ON;");
    runSetting(database, "PRAGMA recursive_triggers = ON;");
    runSetting(database, "PRAGMA journal_mode = PERSIST;");
    runSetting(database, "PRAGMA synchronous = FULL;");
}

void STVDeviceDatabaseConnection::createMissingTables() {
    if (!databaseHandler_->tableExists(kDeviceTableName)) createDeviceTable();
    if (!databaseHandler_->tableExists(kFSCRDBTableName)) createFSCRTable();
    if (!databaseHandler_->tableExists(kFileTableName)) createFileTable();
    if (!databaseHandler_->tableExists(kEventTableName)) createEventDB();
    if (!databaseHandler_->tableExists(kVersionTableName)) createDBVersion();
    if (!databaseHandler_->tableExists(kCurrentTransactionsTableName)) {
        createCurrentTransactionsTable();
    }
    // Readers that came before (older agents, the file manager's badges) name the columns
    // they read, and never see these.
    addMissingColumns(kCurrentTransactionsTableName,
                      STVCurrentTransactionsTableHandler::kFactColumns);
    addMissingColumns(kFileTableName, STVDBFileTableHandler::kLastingColumns);
    replaceOlderFileDeleteTrigger();
    createMissingIndexes();
}

void STVDeviceDatabaseConnection::createMissingIndexes() {
    execute(createJournalIndexesStatement());
    execute(createFileIndexesStatement().c_str());
}

// Files made before the upload recorded what it was made from gain its columns; their rows
// keep nulls there and are never resumed. Files made before the file table kept the change time
// and inode number gain theirs; a row without them takes them at its next comparison.
void STVDeviceDatabaseConnection::addMissingColumns(const char* table,
                                                    std::span<const char* const[2]> columns) {
    for (const auto& column : columns) {
        const std::string name = column[0];
        if (DatabaseQueries::yieldsRow(*databaseHandler_,
                                       "SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
                                       {std::string(table), name}))
            continue;
        databaseHandler_->executeUpdate(std::string("ALTER TABLE ") + table + " ADD COLUMN " +
                                        name + " " + column[1]);
    }
}

void STVDeviceDatabaseConnection::replaceOlderFileDeleteTrigger() {
    const auto stored = DatabaseQueries::firstText(
        *databaseHandler_,
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'TRIGGER_file_DELETE'");
    if (!stored || stored->find("+is_folder") != std::string::npos) return;
    STVDatabaseTransaction transaction(*databaseHandler_);
    if (!transaction.began()) return;
    if (databaseHandler_->executeUpdate("DROP TRIGGER TRIGGER_file_DELETE") &&
        databaseHandler_->executeUpdate(kFileDeleteTrigger))
        transaction.commit();
}

void STVDeviceDatabaseConnection::execute(const char* statements) {
    sqlite3_exec(databaseHandler_->database()->sqliteHandle(), statements, nullptr, nullptr,
                 nullptr);
}

void STVDeviceDatabaseConnection::createDeviceTable() {
    execute(createDeviceTableStatement());
}

void STVDeviceDatabaseConnection::createFSCRTable() {
    execute(createFSCRTableStatement());
}

void STVDeviceDatabaseConnection::createFileTable() {
    execute(createFileTableStatement().c_str());
}

void STVDeviceDatabaseConnection::createEventDB() {
    execute(createEventTableStatement());
}

void STVDeviceDatabaseConnection::createDBVersion() {
    execute(createDBVersionStatement());
    execute(fillDBVersionStatement());
}

void STVDeviceDatabaseConnection::createCurrentTransactionsTable() {
    execute(createCurrentTransactionsStatement());
}

void STVDeviceDatabaseConnection::databaseHasBeenBrokenForWrapper(STVDatabaseWrapper* wrapper) {
    STVCheckedDatabases::forget(dbFilePath_);
    if (delegate_ != nullptr && wrapper == databaseHandler_.get()) {
        delegate_->deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(this);
    }
}

const char* STVDeviceDatabaseConnection::createDeviceTableStatement() {
    return "CREATE TABLE device ( device_id text PRIMARY KEY NOT NULL, account_id text NOT NULL, "
           "mount_point text NOT NULL, courier_drive_id text, courier_drive_state text, "
           "fscr_last_update datetime, reconcile_last_completed datetime );";
}

const char* STVDeviceDatabaseConnection::createFSCRTableStatement() {
    return "CREATE TABLE [fscr] ( [fscr_id] text PRIMARY KEY NOT NULL, [is_fcr] bit NOT NULL, "
           "[is_system] bit NOT NULL, [root_folder] text NOT NULL, [path_filter] text NOT NULL, "
           "[content_type] text, [min_size] integer, [max_size] integer, [hidden] bit, [system] "
           "bit, [order] integer NOT NULL, [exclude] bit NOT NULL, [fc] text NOT NULL );";
}

const std::string& STVDeviceDatabaseConnection::createFileTableStatement() {
    static const std::string statement = [] {
        const char* const parts[] = {
            "CREATE TABLE file ( file_id text PRIMARY KEY NOT NULL, parent_id text REFERENCES "
            "file (file_id), device_id text NOT NULL REFERENCES device (device_id), is_folder bit "
            "NOT NULL, name_short text, name_long text, synchronized datetime, scanned datetime, "
            "retry_count int NOT NULL DEFAULT 0, courier_drive_id text, md5 text, modify_date "
            "datetime NOT NULL, size bigint NOT NULL, fcr text );",
            "CREATE INDEX IX_file_is_folder ON file (is_folder);",
            "CREATE UNIQUE INDEX IX_file_name_long ON file (parent_id, name_long);",
            "CREATE UNIQUE INDEX IX_file_name_short ON file (parent_id, name_short);",
            "CREATE INDEX IX_file_parent_id ON file (parent_id);",
            "CREATE INDEX IX_file_synchronized ON file (synchronized);",
            kFileDeleteTrigger,
        };
        std::string text;
        for (const char* part : parts) {
            if (!text.empty()) text += std::string(13, ' ');
            text += part;
        }
        return text;
    }();
    return statement;
}

const char* STVDeviceDatabaseConnection::createEventTableStatement() {
    return "CREATE TABLE eventjournal ( eventjournal_id text PRIMARY KEY NOT NULL, event_type "
           "text NOT NULL, event_date datetime NOT NULL, file_id text NOT NULL REFERENCES file "
           "(file_id), path text NOT NULL, original_path text, retry_count int NOT NULL DEFAULT "
           "0);";
}

const char* STVDeviceDatabaseConnection::createDBVersionStatement() {
    return "CREATE TABLE [DatabaseVersion] (     [Major] integer,     [Minor] integer,     "
           "[Revision] integer,     [Build] integer    );";
}

const char* STVDeviceDatabaseConnection::fillDBVersionStatement() {
    return "insert into DatabaseVersion values ('1', '0', '0', '47');";
}

const char* STVDeviceDatabaseConnection::createCurrentTransactionsStatement() {
    return "CREATE TABLE [CurrentTransactions] (     [TransactionID] text,     "
           "[CurrentChunkOffset] INTEGER,     [FileID] text, Type text, FileSize INTEGER, "
           "FileModificationDate INTEGER, ETag text);";
}

const std::string& STVDeviceDatabaseConnection::createFileIndexesStatement() {
    // What the status counts about once a second while files change, read without walking the
    // file table (see STVDBFileTableHandler::fileCounters): the counting index holds each row's
    // size, kind and upload date, the deleted files' index only their rows, the scan dates'
    // index gives the latest scan at once, and the unscanned rows' index whether a folder waits
    // for its scan. The counting index leads with the size, which only a look-up by size asks
    // for: led by the kind or the upload date, it would draw the questions about one folder's
    // files (the scan's, the removal trigger's) away from the folder's own rows to a walk of
    // every file still to upload.
    static const std::string statement =
        std::string("CREATE INDEX IF NOT EXISTS ") + kFileCountingIndexName +
        " ON file (size, is_folder, synchronized);CREATE INDEX IF NOT EXISTS " +
        kDeletedFilesIndexName +
        " ON file (is_folder) WHERE name_long IS NULL;CREATE INDEX IF NOT EXISTS "
        "IX_file_scanned ON file (scanned);CREATE INDEX IF NOT EXISTS IX_file_unscanned ON file "
        "(is_folder) WHERE scanned IS NULL AND name_long IS NOT NULL;";
    return statement;
}

const char* STVDeviceDatabaseConnection::createJournalIndexesStatement() {
    // By date: the journal watcher's batches of due rows. By file and type: whether a file has
    // rows of a kind, the rows of a removed file (its trigger and the foreign-key check of its
    // removal) and the files with no row at all. The files whose rows failed more than three
    // times, which the status counts each time the database changed: the index holds only
    // those rows, so the rows being written cost it nothing.
    return "CREATE INDEX IF NOT EXISTS IX_eventjournal_event_date ON eventjournal (event_date);"
           "CREATE INDEX IF NOT EXISTS IX_eventjournal_file_id ON eventjournal (file_id, "
           "event_type);"
           "CREATE INDEX IF NOT EXISTS IX_eventjournal_failing ON eventjournal (file_id) WHERE "
           "retry_count > 3;";
}
