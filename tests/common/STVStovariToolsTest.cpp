/*
 * Checks the helpers that name, examine, set aside, back up and restore the account databases of a
 * volume, against real SQLite files in a sandbox folder. Most tests build a state with
 * `makeDatabase` or `writeFile`, call one helper, and compare the folder listing, the row counts
 * or the captured log. The names tie the steps together: a backup, a set-aside file and a
 * temporary copy are each the database path with a suffix, so the housekeeping tests plant files
 * by name alone. Row counts differ between a database and its backup, which shows whose content
 * ended up at a path. Some cases depend on the user: giving files away needs root.
 */
#include "common/STVStovariTools.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "TestEnvironment.h"
#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteResultSet.h"
#include "support/ListedMountTable.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SandboxTest;

// An id of the usual shape, 8-4-4-4-12 characters, which is the shape `maskForDatabase` spells out
// in question marks. A later test uses an id of another shape.
const std::string kAccount = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Gives each test a folder that stands for a mounted volume, with one account database path inside
// it. The database itself is not made by SetUp: a test that needs one calls `makeDatabase`, and
// several tests depend on its absence.
class STVStovariToolsTest : public SandboxTest {
  protected:
    std::string volume() const { return tmp() + "/volume"; }
    std::string databasePath() const { return volume() + "/Stovari-Account-" + kAccount + ".db"; }
    void SetUp() override { fs::create_directories(volume()); }

    // A database with the required tables and the given rows in a table of its own.
    static void makeDatabase(const std::string& path, int rows,
                             const std::vector<std::string>& tables = {"file", "fscr",
                                                                       "eventjournal", "device"}) {
        // The ASSERTs here leave this helper alone and not the calling test, which goes on with
        // whatever file is there. A table that exists already makes the SQL fail, so the path
        // should hold no earlier database made by this helper.
        SQLiteDatabase database(path);
        ASSERT_TRUE(database.open());
        // One transaction around everything, since otherwise each of up to 20000 inserts would be
        // committed to disk by itself.
        std::string sql = "BEGIN; CREATE TABLE data (n);";
        for (const auto& table : tables) sql += "CREATE TABLE " + table + " (x);";
        for (int i = 0; i < rows; ++i)
            sql += "INSERT INTO data VALUES (" + std::to_string(i) + ");";
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(database.sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Answers -1 when the file is missing, cannot be opened or has no `data` table, so a failure
    // cannot be mistaken for an empty table, which gives 0.
    static long long rowCount(const std::string& path) {
        SQLiteDatabase database(path);
        // Opened as an existing file, because counting the rows of a missing database must not
        // create it and so spoil a later look at the folder.
        if (!database.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly)) return -1;
        auto result = database.executeQuery("SELECT count(*) FROM data");
        return result && result->next() ? result->longLongIntForColumnIndex(0) : -1;
    }
    // Lists the direct entries, folders included, and does not go down into them. The order of a
    // directory listing is unspecified, hence the sort before tests compare whole lists.
    std::vector<std::string> filesInVolume() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(volume())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Starts from the same number at each call, so a failure can be repeated and a shorter result
    // is the beginning of a longer one. The state is unsigned, so its overflow wraps and is well
    // defined.
    static std::string randomBytes(size_t size) {
        std::string bytes(size, '\0');
        unsigned state = 12345;
        for (auto& byte : bytes)
            byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
        return bytes;
    }
};

// Pins the exact names, because files on users' volumes are found again by them. An extra suffix
// goes behind ".db", and an absent one leaves the plain database name.
TEST_F(STVStovariToolsTest, NamesAndMasks) {
    EXPECT_EQ(STVStovariTools::maskForDatabase(),
              "Stovari-Account-" + std::string(8, '?') + "-" + std::string(4, '?') + "-" +
                  std::string(4, '?') + "-" + std::string(4, '?') + "-" + std::string(12, '?') +
                  ".db");
    EXPECT_EQ(STVStovariTools::maskForDatabaseWithSuffix(".backup", "A"),
              "Stovari-Account-A.db.backup");
    EXPECT_EQ(STVStovariTools::maskForDatabaseWithSuffix(std::nullopt, "A"),
              "Stovari-Account-A.db");
    EXPECT_EQ(STVStovariTools::suffixForBackedUpDatabase(), ".backup");
    EXPECT_EQ(STVStovariTools::suffixMaskForMalformedDatabase(), "-malformed-*");
    EXPECT_EQ(STVStovariTools::backedUpDatabasePathForDatabaseWithPath("/v/x.db"),
              "/v/x.db.backup");
    // The time carries its offset in digits, as in "+02:00"; a closing "Z" would not match.
    EXPECT_TRUE(
        std::regex_match(STVStovariTools::suffixForMalformedDatabase(),
                         std::regex(R"(-malformed-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

// A volume with a Mac file system keeps the database in the folder ".stovari", others keep it at
// the top. The mount point may end in a slash or not: "/media/u/Data/" and "/media/u/Data" both
// give a single slash before the next name. Whatever lacks a usable mount point or account gives
// no path at all.
TEST_F(STVStovariToolsTest, DatabasePathOfADevice) {
    const struct {
        std::optional<std::string> mountPoint;
        bool macFileSystem;
        std::optional<std::string> account;
        std::optional<std::string> path;
    } cases[] = {
        {"/", true, "A", "/.stovari/Stovari-Account-A.db"},
        {"/", false, "A", "/Stovari-Account-A.db"},
        {"/media/u/Data", true, "A", "/media/u/Data/.stovari/Stovari-Account-A.db"},
        {"/media/u/Data/", false, "A", "/media/u/Data/Stovari-Account-A.db"},
        {"/media/u/Data", false, std::nullopt, std::nullopt},
        {std::nullopt, true, "A", std::nullopt},
        // No mount point must never become "/.stovari/..." by accident.
        {"", true, "A", std::nullopt},
        {"/media/u/Data", true, "", std::nullopt},
        // An account id from outside cannot lead into another folder.
        {"/media/u/Data", false, "../../etc/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountPoint.value_or("(none)") + " " + c.account.value_or("(none)"));
        EXPECT_EQ(STVStovariTools::databasePathForDeviceWithMountPoint(c.mountPoint,
                                                                       c.macFileSystem, c.account),
                  c.path);
    }
}

// Integrity and correctness are separate answers. Integrity asks whether SQLite finds the file
// sound, correctness also wants the required tables. SQLite takes a file of zero bytes for an
// empty database, so "empty.db" passes the first and fails the second, as "tables-missing.db"
// does.
TEST_F(STVStovariToolsTest, ChecksTellSoundFilesFromBrokenOnes) {
    makeDatabase(volume() + "/sound.db", 3);
    makeDatabase(volume() + "/tables-missing.db", 3, {"file", "eventjournal"});
    writeFile(volume() + "/random.db", randomBytes(8192));
    writeFile(volume() + "/empty.db", "");
    // With 5000 rows the file spans many pages, so cutting it in half loses pages that the rest
    // still refers to.
    makeDatabase(volume() + "/truncated.db", 5000);
    fs::resize_file(volume() + "/truncated.db", fs::file_size(volume() + "/truncated.db") / 2);

    const struct {
        const char* name;
        bool integrity;
        bool correct;
    } cases[] = {
        {"sound.db", true, true},  {"tables-missing.db", true, false}, {"random.db", false, false},
        {"empty.db", true, false}, {"truncated.db", false, false},     {"missing.db", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = volume() + "/" + c.name;
        EXPECT_EQ(STVStovariTools::integrityCheckForDatabaseAtPath(path), c.integrity);
        EXPECT_EQ(STVStovariTools::isDatabaseCorrectAtPath(path), c.correct);
        // Malformed is the plain opposite of correct, so a missing file counts as malformed too.
        EXPECT_EQ(STVStovariTools::isDatabaseMalformedAtPath(path), !c.correct);
    }
    // Looking at a path leaves no empty database behind.
    EXPECT_FALSE(fs::exists(volume() + "/missing.db"));
}

// The integrity check reads through a mapping of the file only where the disk cannot go
// while it runs, and the mapping never outlives the check, whatever it found.
TEST_F(STVStovariToolsTest, TheIntegrityCheckMapsTheFileForItselfAloneWhereTheDiskStays) {
    // Two files of equal content, one cut in half, to see that the mapping is given up after a
    // good check as well as after a failed one.
    const std::string sound = volume() + "/sound.db";
    const std::string truncated = volume() + "/truncated.db";
    // The rows must fill clearly more than ten pages, or the count of page reads below could not
    // tell a mapped check from an unmapped one.
    makeDatabase(sound, 20000);
    makeDatabase(truncated, 20000);
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    struct stat facts {};
    ASSERT_EQ(stat(volume().c_str(), &facts), 0);
    const auto table = std::make_shared<testsupport::ListedMountTable>();
    // Puts the table in force for this test. The test keeps its own pointer, so each case can
    // change the listed volumes afterwards.
    const testsupport::ScopedMountTable scoped(table);

    const struct {
        const char* what;
        const char* type;
        bool internal;
        bool listed;
        bool mapped;
    } cases[] = {
        {"a disk inside the computer", "ext4", true, true, true},
        {"a memory file system", "tmpfs", false, true, true},
        {"a USB disk", "exfat", false, true, false},
        {"a network file system", "nfs", false, true, false},
        {"a volume the mount table does not know", "ext4", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A memory file system is told by its device number: only where the test folder's is one
        // of no disk.
        if (c.type == std::string("tmpfs") && major(facts.st_dev) != 0) continue;
        // The local name hides the fixture's `volume()` from here to the end of the loop body, so
        // the paths were built before the loop.
        auto volume = testsupport::ListedMountTable::volume(1, "/", c.type);
        // The entry gets the device number of the real test folder. That ties the files to the
        // described volume, although its mount point is "/" and its type is made up by the case.
        volume.major = major(facts.st_dev);
        volume.minor = minor(facts.st_dev);
        volume.internal = c.internal;
        table->listed.clear();
        if (c.listed) table->listed.push_back(volume);
        // Zero means that no mapping is to be used; otherwise the whole file is to be mapped, to
        // its last byte.
        EXPECT_EQ(STVStovariTools::sizeToMapForCheck(sound),
                  c.mapped ? static_cast<std::int64_t>(fs::file_size(sound)) : 0);

        // Each pair is a path and the verdict expected of it. The mapping rules are the same for
        // both files, but the page count is judged for the sound one alone.
        for (const auto& [path, intact] : {std::pair{sound, true}, std::pair{truncated, false}}) {
            SCOPED_TRACE(path);
            SQLiteDatabase database(path);
            ASSERT_TRUE(database.open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly));
            sqlite3* handle = database.sqliteHandle();
            int misses = 0;
            int highest = 0;
            // The last argument 1 resets the counter, so that the second call reports the misses
            // of the check alone and not those of opening the file.
            sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
            EXPECT_EQ(STVStovariTools::integrityCheckForDatabase(database), intact);
            sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
            // Read into the page cache one by one where not mapped.
            if (intact) {
                // A mapped page is read from the mapping and causes hardly any cache misses, an
                // unmapped one is counted when it is read. The comparison goes both ways: more
                // than ten misses without a mapping, at most ten with one. A check of the cut file
                // may stop early, so its count says nothing.
                EXPECT_EQ(misses > 10, !c.mapped) << misses << " pages read";
            }
            auto limit = database.executeQuery("PRAGMA mmap_size");
            ASSERT_TRUE(limit && limit->next());
            // The limit is asked on the same connection, so this shows that the check leaves
            // mapping switched off for whoever goes on using it.
            EXPECT_EQ(limit->longLongIntForColumnIndex(0), 0);
            limit->close();
            // The kernel lists the mappings of this process with the path of each mapped file, so
            // a path that does not occur there is no longer mapped. The connection is still open
            // at this point, which means that the check itself must have ended the mapping, not
            // the closing of the database.
            std::ifstream maps("/proc/self/maps");
            const std::string mapped((std::istreambuf_iterator<char>(maps)),
                                     std::istreambuf_iterator<char>());
            EXPECT_EQ(mapped.find(path), std::string::npos);
        }
    }
}

// The message lists the missing tables alone, in one line. Two of the four exist, so the other two
// must be named, in this order.
TEST_F(STVStovariToolsTest, MissingTablesAreNamedInTheLog) {
    makeDatabase(volume() + "/tables-missing.db", 0, {"file", "eventjournal"});
    auto log = testing_support::capturedLog([&] {
        EXPECT_FALSE(STVStovariTools::checkIfRequiredTablesExistForDatabaseAtPath(
            volume() + "/tables-missing.db"));
    });
    EXPECT_THAT(log, testing::HasSubstr("[ERROR] Database has no tables named: fscr, device\n"));
}

// SQLite finds a journal or write-ahead log by the name of its database. The side files therefore
// have to take the new name together with it, or they would be lost to the old content.
TEST_F(STVStovariToolsTest, SettingAsideTakesTheSideFilesAlong) {
    makeDatabase(databasePath(), 1);
    writeFile(databasePath() + "-journal", "hot journal");
    writeFile(databasePath() + "-wal", "wal");

    auto setAside =
        STVStovariTools::markDatabaseAsMalformedAndReturnPathToMalformedDatabase(databasePath());
    ASSERT_TRUE(setAside);
    EXPECT_EQ(readFile(*setAside + "-journal"), "hot journal");
    EXPECT_EQ(readFile(*setAside + "-wal"), "wal");
    // All three old names must be free: a side file left behind would be taken for that of the
    // next database made at this path.
    for (const char* suffix : {"", "-journal", "-wal"}) {
        EXPECT_FALSE(fs::exists(databasePath() + suffix)) << suffix;
    }
    // Nothing to move: no answer, and no file appears.
    EXPECT_FALSE(STVStovariTools::markDatabaseAsMalformedAtPath(databasePath()));
    EXPECT_FALSE(fs::exists(databasePath()));
}

// Eleven old files and the new one make twelve, so two have to go. They are picked by age over all
// accounts together, not ten for each account.
TEST_F(STVStovariToolsTest, OnlyTheTenLatestSetAsideFilesStay) {
    const std::string otherAccount =
        volume() + "/Stovari-Account-11111111-2222-3333-4444-555555555555.db";
    std::vector<std::string> old;
    for (int day = 10; day <= 20; ++day) {  // eleven, of two accounts
        // Even days go to the other account. The two oldest, of the 10th and the 11th, thus belong
        // to different accounts, and both are expected to go.
        const std::string base = day % 2 ? databasePath() : otherAccount;
        old.push_back(base + "-malformed-2012-03-" + std::to_string(day) + "T10:00:00+02:00");
        writeFile(old.back(), "x");
    }
    writeFile(old[0] + "-journal", "side file of the oldest");
    // Older than all the others, but its name does not begin like an account database, so it must
    // neither be deleted nor take one of the ten places.
    writeFile(volume() + "/unrelated-malformed-2000-01-01T00:00:00+00:00", "kept");
    makeDatabase(databasePath(), 0);

    auto setAside =
        STVStovariTools::markDatabaseAsMalformedAndReturnPathToMalformedDatabase(databasePath());
    ASSERT_TRUE(setAside);
    // The new one and the nine latest old ones stay, whatever their account; the two oldest go
    // with their side files.
    EXPECT_TRUE(fs::exists(*setAside));
    // Index 0 is the 10th and index 1 the 11th of the month; from index 2, the 12th, the files
    // stay.
    for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(fs::exists(old[i]), i >= 2) << old[i];
    EXPECT_FALSE(fs::exists(old[0] + "-journal"));
    EXPECT_TRUE(fs::exists(volume() + "/unrelated-malformed-2000-01-01T00:00:00+00:00"));
}

// The row counts tell the copies apart: the backup holds 7 rows and the newer database 2, so
// finding 7 after the restore proves that the content came from the backup.
TEST_F(STVStovariToolsTest, BackUpAndRestoreMakeVerifiedOwnerOnlyCopies) {
    makeDatabase(databasePath(), 7);
    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(databasePath()));
    const std::string backup = databasePath() + ".backup";
    EXPECT_EQ(rowCount(backup), 7);
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The restore replaces the database and drops the journal that belonged to the old file.
    fs::remove(databasePath());
    makeDatabase(databasePath(), 2);
    // A journal left beside the restored file would belong to other content, and SQLite could try
    // to roll it back into the new database.
    writeFile(databasePath() + "-journal", randomBytes(4096));
    ASSERT_TRUE(STVStovariTools::restoreBackedUpDatabaseWithOriginalPath(databasePath()));
    EXPECT_EQ(rowCount(databasePath()), 7);
    EXPECT_FALSE(fs::exists(databasePath() + "-journal"));
    // The exact listing also shows that no temporary copy is left, and that this kind of restore
    // does not set the replaced file aside.
    EXPECT_EQ(filesInVolume(),
              (std::vector<std::string>{"Stovari-Account-" + kAccount + ".db",
                                        "Stovari-Account-" + kAccount + ".db.backup"}));
}

// Both backups are refused, for different reasons: the first is no database at all, the second is
// a sound one that lacks required tables. The old file must stay the same byte for byte.
TEST_F(STVStovariToolsTest, ABrokenCopyNeverReplacesItsDestination) {
    makeDatabase(databasePath(), 3);
    const std::string before = readFile(databasePath());
    const struct {
        const char* what;
        // Without content the case builds a real database that has the table "file" but not the
        // other required ones.
        std::optional<std::string> backupContent;
    } cases[] = {
        {"random bytes", randomBytes(4096)},
        {"no required tables", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string backup = databasePath() + ".backup";
        // The backup of the case before would otherwise still be there, and making a table a
        // second time in an existing database fails.
        fs::remove(backup);
        if (c.backupContent) {
            writeFile(backup, *c.backupContent);
        } else {
            makeDatabase(backup, 1, {"file"});
        }
        auto log = testing_support::capturedLog([&] {
            EXPECT_FALSE(STVStovariTools::restoreBackedUpDatabaseWithOriginalPath(databasePath()));
        });
        EXPECT_THAT(log, testing::HasSubstr("Failed to restore database: " + databasePath()));
        EXPECT_EQ(readFile(databasePath()), before);
        EXPECT_EQ(filesInVolume().size(), 2u);  // no temporary copy left
    }
}

// Opening a missing file in SQLite's usual way would create it, so the empty folder shows that
// neither the source nor a backup came into being.
TEST_F(STVStovariToolsTest, BackingUpAMissingDatabaseMakesNothing) {
    EXPECT_FALSE(STVStovariTools::performBackupOfDatabaseWithPath(databasePath()));
    EXPECT_TRUE(filesInVolume().empty());
}

// Temporary names occur behind ".backup" as well as directly behind ".db", and may have a side
// file such as "-journal". All of these go. A file in a subfolder stays, and so does one whose
// name merely contains "-temporary-".
TEST_F(STVStovariToolsTest, TemporariesOfEveryAccountAreCleanedFromTheFolderOnly) {
    writeFile(databasePath() + ".backup-temporary-ABC", "x");
    writeFile(databasePath() + "-temporary-DEF-journal", "x");
    writeFile(volume() + "/sub/Stovari-Account-" + kAccount + ".db-temporary-GHI", "x");
    writeFile(volume() + "/keep-temporary-x", "x");
    STVStovariTools::cleanTemporaryDatabaseBackupsInsideFolder(volume());
    EXPECT_EQ(filesInVolume(), (std::vector<std::string>{"keep-temporary-x", "sub"}));
    EXPECT_TRUE(fs::exists(volume() + "/sub/Stovari-Account-" + kAccount + ".db-temporary-GHI"));
}

// Copies that another user could control are neither restored nor replaced, and housekeeping
// deletes none of his files, not even when the agent runs as root.
TEST_F(STVStovariToolsTest, CopiesAndHousekeepingLeaveFilesOthersControlAlone) {
    // Each case puts a doubtful file at the backup path, then tries a restore from it and a backup
    // onto it. Both must refuse and leave the database, the planted file and the link's target as
    // they were.
    makeDatabase(databasePath(), 3);
    const std::string before = readFile(databasePath());
    const std::string backup = databasePath() + ".backup";
    const std::string elsewhere = tmp() + "/other.db";
    // Nine rows against three, so that a restore through the link would show in the content.
    makeDatabase(elsewhere, 9);
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        bool planted;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a link to another database", false, [&] { fs::create_symlink(elsewhere, backup); },
         "is a symbolic link"},
        {"a copy that anybody may write", false,
         [&] {
             makeDatabase(backup, 9);
             // The mode is set after the database is made, since the process's umask limits the
             // mode of a new file but not a later chmod.
             chmod(backup.c_str(), 0666);
         },
         "can be written by other users"},
        {"another user's copy", true,
         [&] {
             makeDatabase(backup, 9);
             // This ASSERT leaves the lambda alone, so a failed chown is recorded but the case
             // goes on.
             ASSERT_EQ(chown(backup.c_str(), 65534, 65534), 0);
         },
         "belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root, so this case is passed over otherwise; the two
        // before it run for any user.
        if (c.planted && !root) continue;
        // Removing a symbolic link takes away the link and not its target, so the other database
        // survives to the next case.
        fs::remove(backup);
        c.make();
        // For the link this reads the target's content, so the later comparison also notices a
        // write through the link.
        const std::string planted = readFile(backup);
        auto log = testing_support::capturedLog([&] {
            EXPECT_FALSE(STVStovariTools::restoreBackedUpDatabaseWithOriginalPath(databasePath()));
            EXPECT_FALSE(STVStovariTools::performBackupOfDatabaseWithPath(databasePath()));
        });
        EXPECT_THAT(log, testing::HasSubstr("[WARN] The database `" + backup + "' is not used: "));
        EXPECT_THAT(log, testing::HasSubstr(c.reason));
        EXPECT_EQ(readFile(databasePath()), before);
        EXPECT_EQ(readFile(backup), planted);
        // The row count is checked after each case, not just after the link, since the database
        // elsewhere must stay untouched throughout.
        EXPECT_EQ(rowCount(elsewhere), 9);
    }
    // What follows plants files of another user, so for anyone else the test ends here and is
    // shown as skipped, although the cases above did run.
    if (!root) GTEST_SKIP() << "only root can give files to another user";

    fs::remove(backup);
    std::vector<std::string> own;
    for (int day = 10; day <= 20; ++day) {
        own.push_back(databasePath() + "-malformed-2012-03-" + std::to_string(day) +
                      "T10:00:00+02:00");
        writeFile(own.back(), "x");
    }
    // Dated 2001, it is older than all the set-aside files of the user, so a clean-up going by age
    // alone would delete it first.
    const std::string hisSetAside = databasePath() + "-malformed-2001-01-01T10:00:00+02:00";
    const std::string hisTemporary = databasePath() + "-temporary-HIS";
    for (const auto& his : {hisSetAside, hisTemporary}) {
        writeFile(his, "his");
        ASSERT_EQ(chown(his.c_str(), 65534, 65534), 0);
    }
    writeFile(databasePath() + "-temporary-OWN", "x");
    // Setting the database aside adds a twelfth file to the user's own eleven, which sets off the
    // cut to ten: the two oldest, `own[0]` and `own[1]`, go.
    ASSERT_TRUE(STVStovariTools::markDatabaseAsMalformedAtPath(databasePath()));
    STVStovariTools::cleanTemporaryDatabaseBackupsInsideFolder(volume());
    EXPECT_TRUE(fs::exists(hisSetAside));
    EXPECT_TRUE(fs::exists(hisTemporary));
    EXPECT_FALSE(fs::exists(databasePath() + "-temporary-OWN"));
    // The user's own set-aside files are still cut to ten.
    EXPECT_FALSE(fs::exists(own[0]));
    EXPECT_FALSE(fs::exists(own[1]));
    EXPECT_TRUE(fs::exists(own[2]));
}

// A file belongs to the backup when it lies in a selected folder and not in an excluded one. Whole
// path components are compared, so "/PhotosOld" is not inside "/Photos". The excluded folder
// itself is out, as the selected one itself is in, and "upload.part" stays out although its folder
// is selected.
TEST_F(STVStovariToolsTest, BackupSet) {
    const std::string mount = volume();
    // The folders are given as full paths with the mount point in front, while the paths in the
    // table begin at the top of the volume.
    const std::vector<std::string> selected = {mount + "/Photos", mount + "/Documents"};
    const std::vector<std::string> excluded = {mount + "/Photos/Raw"};
    const struct {
        const char* dbPath;
        bool inside;
    } cases[] = {
        {"/Photos/2012/a.jpg", true},    {"/Photos", true},  // the selected folder itself
        {"/Documents/letter.txt", true}, {"/Photos/Raw/b.cr2", false},
        {"/Photos/Raw", false},          {"/PhotosOld/c.jpg", false},
        {"/Music/d.mp3", false},         {"/Photos/upload.part", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dbPath);
        EXPECT_EQ(STVStovariTools::fileIsInsideStovariAtDBPath(c.dbPath, mount, selected, excluded),
                  c.inside);
        // The same file given by its full path must get the same answer, so the two entry points
        // cannot drift apart.
        EXPECT_EQ(STVStovariTools::fileIsInsideStovariAtFSPath(mount + c.dbPath, mount, selected,
                                                               excluded),
                  c.inside);
    }  // Only the volume's own folders hold its files, and a file elsewhere is none of its.
    // "/Music" is a folder outside the volume. Were it compared with the volume's path
    // "/Music/d.mp3" as it stands, the file would wrongly count as selected.
    EXPECT_FALSE(
        STVStovariTools::fileIsInsideStovariAtDBPath("/Music/d.mp3", mount, {"/Music"}, {}));
    EXPECT_FALSE(
        STVStovariTools::fileIsInsideStovariAtFSPath("/elsewhere/e.txt", mount, {mount}, {}));
}

}  // namespace

namespace {

// The same fixture under a name of its own, so that the restore tests form a separate suite that
// can be chosen by a filter.
class RestoreTest : public STVStovariToolsTest {};

}  // namespace

// A restore puts the copy in place without a moment in which the path holds no database, so
// that an agent ending at any point finds a database there at its next start.
TEST_F(RestoreTest, ThePathNeverLacksADatabaseDuringARestore) {
    // A large database makes each copy take longer, which gives the watcher a better chance to see
    // a gap.
    makeDatabase(databasePath(), 20000);
    ASSERT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(databasePath()));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    // Asks for the path over and over while the rounds run. Both shared variables are atomic
    // because two threads use them without a lock.
    std::thread watcher([&] {
        while (!done) {
            if (access(databasePath().c_str(), F_OK) != 0) ++missing;
        }
    });
    int restored = 0;
    // No ASSERT may stand between the start of the watcher and its join: it would leave the test
    // with the thread still joinable, and destroying such a thread ends the program.
    for (int round = 0; round < 12; ++round) {
        writeFile(databasePath(), randomBytes(4096));  // damaged
        // The bool counts as 0 or 1, so twelve good rounds add up to 12.
        restored += STVStovariTools::setAsideAndRestoreDatabaseWithPath(databasePath());
    }
    done = true;
    // After the join the watcher can add nothing more, so `missing` is final when it is compared.
    watcher.join();
    EXPECT_EQ(restored, 12);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(rowCount(databasePath()), 20000);
    // Each damaged file was set aside; the ten latest stay (rounds within one second share a
    // name, so there may be fewer).
    size_t setAside = 0;
    for (const auto& name : filesInVolume())
        setAside += name.find("-malformed-") != std::string::npos;
    EXPECT_GE(setAside, 1u);
    EXPECT_LE(setAside, 10u);
}

// Without a backup the call reports failure, yet the damaged file is moved all the same. The path
// then holds no database, and the damaged content is kept under its new name.
TEST_F(RestoreTest, WithoutASoundCopyTheDamagedFileIsOnlySetAside) {
    writeFile(databasePath(), randomBytes(4096));
    auto log = testing_support::capturedLog(
        [&] { EXPECT_FALSE(STVStovariTools::setAsideAndRestoreDatabaseWithPath(databasePath())); });
    EXPECT_THAT(log, testing::HasSubstr("Failed to restore database: " + databasePath()));
    EXPECT_FALSE(fs::exists(databasePath()));
    ASSERT_EQ(filesInVolume().size(), 1u);
    EXPECT_THAT(filesInVolume()[0], testing::HasSubstr(".db-malformed-"));
}

// The limit holds for every account in the folder, whatever the shape of its id.
TEST_F(RestoreTest, OnlyTheTenLatestSetAsideFilesStayForAnAccountIdOfAnyShape) {
    // The id "account-1" does not fit the mask of question marks in 8-4-4-4-12 groups, so a
    // clean-up that went by that mask would miss these files and let them pile up.
    const std::string database = volume() + "/Stovari-Account-account-1.db";
    std::vector<std::string> old;
    for (int day = 10; day <= 20; ++day) {
        old.push_back(database + "-malformed-2012-03-" + std::to_string(day) + "T10:00:00+02:00");
        writeFile(old.back(), "x");
    }
    makeDatabase(database, 0);
    ASSERT_TRUE(STVStovariTools::markDatabaseAsMalformedAtPath(database));
    // Eleven old files and the new one, less the two oldest, leave ten; the database itself has
    // been moved away and does not count.
    EXPECT_EQ(filesInVolume().size(), 10u);
    for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(fs::exists(old[i]), i >= 2) << old[i];
}
