#include "agent/database/STVDeviceDatabaseConnection.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "DatabaseTestSupport.h"
#include "TestEnvironment.h"
#include "common/STVStovariTools.h"

namespace {

namespace fs = std::filesystem;
using database_testing::sqlite3;
using testing_support::SandboxTest;

const std::string kAccount = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// The statements the tables are made by, as SQLite keeps them.
const std::vector<std::string> kSchema = {
    "CREATE TABLE device ( device_id text PRIMARY KEY NOT NULL, account_id text NOT NULL, "
    "mount_point text NOT NULL, courier_drive_id text, courier_drive_state text, fscr_last_update "
    "datetime, reconcile_last_completed datetime )",
    "CREATE TABLE [fscr] ( [fscr_id] text PRIMARY KEY NOT NULL, [is_fcr] bit NOT NULL, "
    "[is_system] bit NOT NULL, [root_folder] text NOT NULL, [path_filter] text NOT NULL, "
    "[content_type] text, [min_size] integer, [max_size] integer, [hidden] bit, [system] bit, "
    "[order] integer NOT NULL, [exclude] bit NOT NULL, [fc] text NOT NULL )",
    "CREATE TABLE file ( file_id text PRIMARY KEY NOT NULL, parent_id text REFERENCES file "
    "(file_id), device_id text NOT NULL REFERENCES device (device_id), is_folder bit NOT NULL, "
    "name_short text, name_long text, synchronized datetime, scanned datetime, retry_count int "
    "NOT NULL DEFAULT 0, courier_drive_id text, md5 text, modify_date datetime NOT NULL, size "
    "bigint NOT NULL, fcr text , change_date INTEGER, inode INTEGER)",
    "CREATE INDEX IX_file_is_folder ON file (is_folder)",
    "CREATE UNIQUE INDEX IX_file_name_long ON file (parent_id, name_long)",
    "CREATE UNIQUE INDEX IX_file_name_short ON file (parent_id, name_short)",
    "CREATE INDEX IX_file_parent_id ON file (parent_id)",
    "CREATE INDEX IX_file_synchronized ON file (synchronized)",
    "CREATE TRIGGER [TRIGGER_file_DELETE] AFTER DELETE ON file BEGIN DELETE FROM file WHERE "
    "parent_id = OLD.file_id AND +is_folder=0; DELETE FROM eventjournal WHERE file_id = "
    "OLD.file_id; END",
    "CREATE TABLE eventjournal ( eventjournal_id text PRIMARY KEY NOT NULL, event_type text NOT "
    "NULL, event_date datetime NOT NULL, file_id text NOT NULL REFERENCES file (file_id), path "
    "text NOT NULL, original_path text, retry_count int NOT NULL DEFAULT 0)",
    "CREATE TABLE [DatabaseVersion] (     [Major] integer,     [Minor] integer,     [Revision] "
    "integer,     [Build] integer    )",
    "CREATE TABLE [CurrentTransactions] (     [TransactionID] text,     [CurrentChunkOffset] "
    "INTEGER,     [FileID] text, Type text, FileSize INTEGER, FileModificationDate INTEGER, ETag "
    "text, FileChangeDate INTEGER, FileInode INTEGER, FilePath text)",
    "CREATE INDEX IX_eventjournal_event_date ON eventjournal (event_date)",
    "CREATE INDEX IX_eventjournal_file_id ON eventjournal (file_id, event_type)",
    "CREATE INDEX IX_eventjournal_failing ON eventjournal (file_id) WHERE retry_count > 3",
    "CREATE INDEX IX_file_counts ON file (size, is_folder, synchronized)",
    "CREATE INDEX IX_file_deleted ON file (is_folder) WHERE name_long IS NULL",
    "CREATE INDEX IX_file_scanned ON file (scanned)",
    "CREATE INDEX IX_file_unscanned ON file (is_folder) WHERE scanned IS NULL AND name_long IS NOT "
    "NULL",
};

struct RecordingDelegate : STVDeviceDatabaseConnectionDelegate {
    void deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
        STVDeviceDatabaseConnection*) override {
        ++broken;
    }
    void deviceDatabaseConnectionDidFailedToBeInitializedDueToCorruptionOfDatabase(
        STVDeviceDatabaseConnection*) override {
        ++failedToInitialize;
    }
    int broken = 0;
    int failedToInitialize = 0;
};

class STVDeviceDatabaseConnectionTest : public SandboxTest {
  protected:
    void SetUp() override { fs::create_directories(volume()); }
    void TearDown() override { output_.reset(); }
    std::string volume() const { return tmp() + "/volume/.stovari"; }
    std::string path() const { return volume() + "/Stovari-Account-" + kAccount + ".db"; }

    std::unique_ptr<STVDeviceDatabaseConnection> open() {
        return STVDeviceDatabaseConnection::create(path(), &delegate_);
    }

    std::vector<std::string> filesInVolume() const {
        return database_testing::fileNamesIn(volume());
    }

    static void storeDevice(STVDeviceDatabaseConnection& connection, const std::string& id) {
        STVDeviceEntry entry;
        entry.setDeviceId(id);
        entry.setAccountId(kAccount);
        entry.setMountPoint("/media/u/Data");
        connection.deviceHandler()->updateDeviceEntry(entry);
    }

    RecordingDelegate delegate_;
    std::unique_ptr<database_testing::StandardOutputInFile> output_ =
        std::make_unique<database_testing::StandardOutputInFile>(tmp() + "/output.txt");
};

TEST_F(STVDeviceDatabaseConnectionTest, ANewFileGetsEveryTableAndTheVersionRow) {
    writeFile(path() + ".backup", "stale copy of an earlier database");
    auto connection = open();
    ASSERT_TRUE(connection);
    EXPECT_EQ(sqlite3(path(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
              kSchema);
    EXPECT_EQ(sqlite3(path(),
                      "SELECT Major, Minor, Revision, Build, typeof(Build) FROM "
                      "DatabaseVersion"),
              std::vector<std::string>{"1|0|0|47|integer"});
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(path() + ".backup"));
}

TEST_F(STVDeviceDatabaseConnectionTest, EveryConnectionHasItsSettings) {
    auto connection = open();
    ASSERT_TRUE(connection);
    const std::pair<const char*, std::string> settings[] = {
        {"PRAGMA foreign_keys", "1"},
        {"PRAGMA recursive_triggers", "1"},
        {"PRAGMA journal_mode", "persist"},
        {"PRAGMA synchronous", "2"},
    };
    for (const auto& [pragma, value] : settings) {
        auto result = connection->databaseHandler()->executeQuery(pragma);
        ASSERT_TRUE(result && result->next()) << pragma;
        EXPECT_EQ(result->stringForColumnIndex(0), value) << pragma;
    }
    // The journal stays after a transaction, as persistent journaling keeps it.
    storeDevice(*connection, "D1");
    EXPECT_TRUE(fs::exists(path() + "-journal"));
}

TEST_F(STVDeviceDatabaseConnectionTest, MissingOptionalTablesAreMadeAgain) {
    ASSERT_TRUE(open());
    sqlite3(path(), "DROP TABLE CurrentTransactions; DROP TABLE DatabaseVersion;");
    auto connection = open();
    ASSERT_TRUE(connection);
    // Made again after the indexes that the file already had.
    EXPECT_THAT(sqlite3(path(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"),
                testing::UnorderedElementsAreArray(kSchema));
    EXPECT_EQ(sqlite3(path(), "SELECT * FROM DatabaseVersion"),
              std::vector<std::string>{"1|0|0|47"});
}

// Files made before the journal and the status counts had their indexes gain them when opened,
// rows kept.
TEST_F(STVDeviceDatabaseConnectionTest, AFileWithoutTheJournalOrCountingIndexesGainsThem) {
    {
        auto connection = open();
        ASSERT_TRUE(connection);
        storeDevice(*connection, "D1");
    }
    sqlite3(path(),
            "DROP INDEX IX_eventjournal_event_date; DROP INDEX IX_eventjournal_file_id; "
            "DROP INDEX IX_eventjournal_failing; DROP INDEX IX_file_counts; DROP INDEX "
            "IX_file_deleted; DROP INDEX IX_file_scanned; DROP INDEX IX_file_unscanned;");
    ASSERT_TRUE(open());
    EXPECT_THAT(sqlite3(path(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"),
                testing::UnorderedElementsAreArray(kSchema));
    EXPECT_EQ(sqlite3(path(), "SELECT device_id FROM device"), std::vector<std::string>{"D1"});
}

// A file made before the file table kept each file's change time and inode number gains the
// columns when opened; its rows keep nulls there (not known: the next comparison records them),
// and what reads the table by the names of its columns (the file manager's badges, an older
// agent) reads and writes it on. Its trigger is made again to find a folder's files by the
// folder's rows, which SQLite stops doing once the table has more columns.
TEST_F(STVDeviceDatabaseConnectionTest, AFileTableWithoutTheChangeTimeAndInodeGainsThemRowsKept) {
    {
        auto connection = open();
        ASSERT_TRUE(connection);
        storeDevice(*connection, "D1");
    }
    sqlite3(path(),
            "ALTER TABLE file DROP COLUMN change_date; ALTER TABLE file DROP COLUMN inode; "
            "DROP TRIGGER TRIGGER_file_DELETE; CREATE TRIGGER [TRIGGER_file_DELETE] AFTER DELETE "
            "ON file BEGIN DELETE FROM file WHERE parent_id = OLD.file_id AND is_folder=0; DELETE "
            "FROM eventjournal WHERE file_id = OLD.file_id; END; "
            "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
            "modify_date, size) VALUES ('F1', NULL, 'D1', 0, 'a', 'a', '2020-01-01 "
            "00:00:00.0000000', 3)");
    auto connection = open();
    ASSERT_TRUE(connection);
    EXPECT_THAT(sqlite3(path(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"),
                testing::UnorderedElementsAreArray(kSchema));
    const auto row = connection->fileHandler()->fileWithFileID("F1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size(), 3u);
    EXPECT_FALSE(row->change_date());
    EXPECT_FALSE(row->inode());
    // Written by a reader that knows nothing of them, a row holds nulls there.
    sqlite3(path(),
            "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
            "modify_date, size) VALUES ('F2', NULL, 'D1', 0, 'b', 'b', '2020-01-01 "
            "00:00:00.0000000', 4)");
    EXPECT_EQ(sqlite3(path(), "SELECT file_id, typeof(change_date), typeof(inode) FROM file"),
              (std::vector<std::string>{"F1|null|null", "F2|null|null"}));
}

TEST_F(STVDeviceDatabaseConnectionTest, ABrokenFileIsSetAsideAndRestoredFromItsCopy) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> breakFile;
    } cases[] = {
        {"overwritten with random bytes",
         [](const std::string& file) {
             std::string bytes(fs::file_size(file), '\0');
             unsigned state = 99;
             for (auto& b : bytes) b = static_cast<char>((state = state * 69069 + 1) >> 24);
             writeFile(file, bytes);
         }},
        {"truncated", [](const std::string& file) { fs::resize_file(file, 3000); }},
        {"missing a table", [](const std::string& file) { sqlite3(file, "DROP TABLE fscr"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(volume());
        fs::create_directories(volume());
        {
            auto connection = open();
            ASSERT_TRUE(connection);
            storeDevice(*connection, "D1");
            ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
            storeDevice(*connection, "D2");  // newer than the copy; lost with the broken file
        }
        c.breakFile(path());
        writeFile(path() + "-journal", std::string(4096, '\x33'));

        EXPECT_FALSE(open());
        // The restored copy stands alone: the broken file's journal went with it or is gone.
        const std::string name = "Stovari-Account-" + kAccount + ".db";
        std::vector<std::string> setAside, others;
        for (const auto& file : filesInVolume()) {
            if (file.rfind(name + "-malformed-", 0) != 0) {
                others.push_back(file);
            } else if (!file.ends_with("-journal")) {
                setAside.push_back(file);
            }
        }
        EXPECT_EQ(others, (std::vector<std::string>{name, name + ".backup"}));
        EXPECT_EQ(setAside.size(), 1u);

        auto connection = open();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->deviceHandler()->getDeviceEntry()->deviceId(), "D1");
        EXPECT_EQ(delegate_.failedToInitialize, 0);
    }
}

// One start opens a device's file several times asking for the whole-file check (to know the
// volume's device, for the device list, for the device's workers): the file is read through
// once, and once more only when a file was put in its place or damage was reported; a file
// damaged before its check is still found.
TEST_F(STVDeviceDatabaseConnectionTest, AFileIsCheckedOnceARunAndDamageIsStillFound) {
    using Check = STVDeviceDatabaseConnection::FileCheck;
    const auto checksWhile = [&](const std::function<void()>& body) {
        return testing_support::occurrences(testing_support::capturedLog(body),
                                            "Checked the database `" + path() + "'");
    };
    {
        auto connection = open();
        ASSERT_TRUE(connection);
        storeDevice(*connection, "D1");
        ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
    }
    std::vector<std::unique_ptr<STVDeviceDatabaseConnection>> held;
    EXPECT_EQ(checksWhile([&] {
                  for (int opening = 0; opening < 3; ++opening) held.push_back(open());
                  held.push_back(STVDeviceDatabaseConnection::create(
                      path(), &delegate_, Check::kCheckedByAnotherConnection));
              }),
              1u);
    for (const auto& connection : held) EXPECT_TRUE(connection);
    held.clear();

    // A copy put in the file's place is another file.
    fs::copy_file(path(), path() + ".copy");
    fs::rename(path() + ".copy", path());
    EXPECT_EQ(checksWhile([&] { EXPECT_TRUE(open()); }), 1u);
    EXPECT_EQ(checksWhile([&] { EXPECT_TRUE(open()); }), 0u);

    // Damage reported by a statement makes the next opening check again.
    {
        auto connection = open();
        ASSERT_TRUE(connection);
        connection->databaseHasBeenBrokenForWrapper(connection->databaseHandler().get());
    }
    EXPECT_EQ(checksWhile([&] { EXPECT_TRUE(open()); }), 1u);

    // A file damaged in its place before anything checked it in this run.
    fs::copy_file(path(), path() + ".copy");
    fs::rename(path() + ".copy", path());
    {
        auto connection = STVDeviceDatabaseConnection::create(path(), &delegate_,
                                                              Check::kCheckedByAnotherConnection);
        ASSERT_TRUE(connection);
        sqlite3(path(),
                "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 2 "
                "WHERE name = 'IX_file_parent_id'; PRAGMA writable_schema = OFF;");
    }
    std::string log = testing_support::capturedLog([&] { EXPECT_FALSE(open()); });
    EXPECT_THAT(log, testing::HasSubstr("Checked the database `" + path() + "' for damage"));
    EXPECT_THAT(log, testing::HasSubstr("damaged."));
    auto restored = open();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->deviceHandler()->getDeviceEntry()->deviceId(), "D1");
}

TEST_F(STVDeviceDatabaseConnectionTest, ABrokenFileWithoutACopyIsReported) {
    writeFile(path(), std::string(4096, 'x'));
    EXPECT_FALSE(open());
    EXPECT_EQ(delegate_.failedToInitialize, 1);
    EXPECT_FALSE(fs::exists(path()));  // stays empty until a creating opening
    auto connection = open();
    EXPECT_TRUE(connection);
}

// In a shared sticky folder (a volume's top folder is one) anyone may put files beside the
// user's database; another user's log and index are never used, and never stop the database.
TEST_F(STVDeviceDatabaseConnectionTest, AnotherUsersLogBesideTheFileIsNeitherUsedNorAnObstacle) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    constexpr uid_t kOtherUser = 65534;
    fs::permissions(volume(), fs::perms::all | fs::perms::sticky_bit);
    ASSERT_TRUE(open());
    const struct {
        const char* what;
        std::string log;
    } cases[] = {
        {"empty", ""},
        // A log header of another database: were it read, its frames would stand for pages.
        {"with content", std::string("\x37\x7f\x06\x82", 4) + std::string(4092, '\x01')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* suffix : {"-wal", "-shm"}) {
            writeFile(path() + suffix, suffix == std::string("-wal") ? c.log : "");
            ASSERT_EQ(chown((path() + suffix).c_str(), kOtherUser, kOtherUser), 0);
            chmod((path() + suffix).c_str(), 0666);
        }
        std::string log;
        std::unique_ptr<STVDeviceDatabaseConnection> connection;
        log = testing_support::capturedLog([&] { connection = open(); });
        ASSERT_TRUE(connection) << log;
        storeDevice(*connection, std::string("D-") + c.what);
        connection.reset();
        EXPECT_EQ(readFile(path() + "-wal"), c.log) << "the planted log is left as it was";
        fs::remove(path() + "-wal");
        fs::remove(path() + "-shm");
        // The row went into the database file itself.
        EXPECT_EQ(sqlite3(path(), "SELECT count(*) FROM device WHERE device_id = 'D-" +
                                      std::string(c.what) + "'"),
                  std::vector<std::string>{"1"});
    }
}

TEST_F(STVDeviceDatabaseConnectionTest, AMissingFolderGivesNoConnectionAndNoFile) {
    fs::remove_all(volume());
    auto log = testing_support::capturedLog([&] { EXPECT_FALSE(open()); });
    EXPECT_THAT(log, testing::HasSubstr("[ERROR] Failed to create device DB."));
    EXPECT_FALSE(fs::exists(volume()));
}

TEST_F(STVDeviceDatabaseConnectionTest, DeletingAFolderRowTakesItsFilesAndTheirEvents) {
    auto connection = open();
    ASSERT_TRUE(connection);
    storeDevice(*connection, "D1");
    auto& db = *connection->databaseHandler();
    auto addFile = [&](const std::string& id, const std::optional<std::string>& parent,
                       bool folder) {
        return db.executeUpdate(
            "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
            "modify_date, size) VALUES (?, ?, 'D1', ?, ?, ?, '2013-05-01 10:20:30.0000000', 0)",
            {id, parent ? SQLiteValue(*parent) : SQLiteValue(), folder ? 1LL : 0LL, id, id});
    };
    auto addEvent = [&](const std::string& id, const std::string& file) {
        return db.executeUpdate(
            "INSERT INTO eventjournal VALUES (?, 'Created', '2013-05-01 10:20:30.0000000', ?, "
            "'/x', '', 0)",
            {id, file});
    };
    auto count = [&](const std::string& table) {
        auto result = db.executeQuery("SELECT count(*) FROM " + table);
        return result && result->next() ? result->bigIntForColumnIndex(0) : -1;
    };
    ASSERT_TRUE(addFile("root", std::nullopt, true));
    ASSERT_TRUE(addFile("A", "root", true));
    ASSERT_TRUE(addFile("a1", "A", false));
    ASSERT_TRUE(addFile("a2", "A", false));
    ASSERT_TRUE(addEvent("e1", "a1"));
    ASSERT_TRUE(addEvent("e2", "A"));
    ASSERT_TRUE(addFile("B", "root", true));
    ASSERT_TRUE(addFile("C", "B", true));
    EXPECT_FALSE(addEvent("e3", "nowhere"));  // a journal row needs its file row
    EXPECT_FALSE(addFile("x", "nowhere", false));

    ASSERT_TRUE(db.executeUpdate("DELETE FROM file WHERE file_id = ?", {std::string("A")}));
    EXPECT_EQ(count("file"), 3);  // root, B, C, and nothing of A
    EXPECT_EQ(count("eventjournal"), 0);
    // A folder with a folder below it cannot go, and nothing goes with it.
    EXPECT_FALSE(db.executeUpdate("DELETE FROM file WHERE file_id = ?", {std::string("B")}));
    EXPECT_EQ(count("file"), 3);
    EXPECT_FALSE(db.executeUpdate("DELETE FROM device"));
}

// A writer killed in the middle of a batch leaves a file that is sound once it is opened, with
// every batch whole or absent; a copy taken before that opening is just as sound.
TEST_F(STVDeviceDatabaseConnectionTest, AWriterKilledMidBatchLeavesWholeBatches) {
    ASSERT_TRUE(open());
    constexpr int kRowsPerBatch = 300;
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(progress[0]);
        auto connection = STVDeviceDatabaseConnection::create(path(), nullptr);
        if (!connection) _exit(2);
        auto& db = *connection->databaseHandler();
        // A small cache makes SQLite write pages to the file before the batch is committed.
        db.executeQuery("PRAGMA cache_size = 2")->next();
        for (long long batch = 0;; ++batch) {
            STVDatabaseTransaction transaction(db);
            for (int i = 0; i < kRowsPerBatch; ++i) {
                db.executeUpdate(
                    "INSERT INTO fscr (fscr_id, is_fcr, is_system, root_folder, path_filter, "
                    "[order], exclude, fc) VALUES (?, 0, 0, ?, '', ?, 0, '')",
                    {std::to_string(batch) + "-" + std::to_string(i), std::string(300, 'r'),
                     batch});
                // Halfway through a batch: the file already holds some of its pages.
                if (i == kRowsPerBatch / 2) {
                    if (write(progress[1], "~", 1) != 1) _exit(3);
                    // From the fifth batch on it waits here to be killed, so that the kill
                    // cannot land after the batch's commit.
                    if (batch >= 4) pause();
                }
            }
            transaction.commit();
            if (write(progress[1], "+", 1) != 1) _exit(3);
        }
    }
    close(progress[1]);
    char mark;
    int committed = 0;
    while (read(progress[0], &mark, 1) == 1) {
        if (mark == '+') ++committed;
        if (mark == '~' && committed >= 4) break;
    }
    ASSERT_GE(committed, 4);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The batch was cut off while its journal was live.
    const std::string journal = readFile(path() + "-journal");
    ASSERT_GE(journal.size(), 8u);
    EXPECT_EQ(journal.substr(0, 8), "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7");

    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(path()));
    auto connection = open();
    ASSERT_TRUE(connection);
    for (const std::string& file : {path(), path() + ".backup"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(sqlite3(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        auto batches = sqlite3(file, "SELECT [order], count(*) FROM fscr GROUP BY [order]");
        ASSERT_GE(batches.size(), 4u);
        for (size_t batch = 0; batch < batches.size(); ++batch) {
            EXPECT_EQ(batches[batch], std::to_string(batch) + "|" + std::to_string(kRowsPerBatch));
        }
    }
    for (const auto& name : filesInVolume())
        EXPECT_THAT(name, testing::Not(testing::HasSubstr("malformed")));
}

}  // namespace
