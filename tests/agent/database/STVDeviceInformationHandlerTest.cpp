/*
 * Checks how the record of a backed-up device is kept in an SQLite file on the device's own
 * volume: where the file lies, and when it is made, taken over, refused, restored or removed. The
 * fixture makes a volume folder in the sandbox and builds devices and handlers for it. A typical
 * test creates a handler, fills or edits the file, releases the handler, opens the volume again
 * and compares the outcome with what the sqlite3 program reads from the file. Without the create
 * flag a handler is expected only where a database is present or can be put back. Cases that plant
 * another user's files need root.
 */
#include "agent/database/STVDeviceInformationHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "TestEnvironment.h"
#include "common/STVStovariTools.h"
#include "connector/STVMutableDevice.h"
#include "support/AccountClient.h"

using testing_support::capturedLog;
using testing_support::captureOutput;

namespace {

using testsupport::AccountClient;

// Counts the reports that reach a handler's delegate, so that a test can tell a report passed on
// from one that was dropped.
class BrokenDatabaseListener : public STVDeviceInformationHandlerDelegate {
  public:
    void deviceInformationHandlerDatabaseHasBeenBroken(STVDeviceInformationHandler*) override {
        ++reports;
    }
    int reports = 0;
};

// A volume in a sandbox, mounted at <tmp>/Data, and the database of account A on it.
class DeviceInformationHandlerTest : public testing_support::SandboxTest {
  protected:
    // Default member initializers run before this body, so mountPoint_ is already set. The folder
    // must exist before a handler is created, as opening a database makes no missing folder.
    DeviceInformationHandlerTest() { std::filesystem::create_directories(mountPoint_); }

    std::shared_ptr<const STVDevice> device(const std::string& id,
                                            const std::string& mountPoint) const {
        auto device = std::make_shared<STVMutableDevice>();
        // Both ids get the same value, so a device read back from the database can be checked for
        // either of them against one string.
        device->setLocalID(id);
        device->setServerID(id);
        device->setLastKnownMountPoint(mountPoint);
        device->setDeviceType(3);
        return device->copy();
    }
    // With create false this succeeds only if the volume's database already belongs to the given
    // id; with create true it makes the database, or takes over one of another device.
    std::unique_ptr<STVDeviceInformationHandler> createFor(const std::string& id, bool create) {
        return STVDeviceInformationHandler::create(device(id, mountPoint_), client_, create);
    }
    // Runs as a separate process, so it sees what was committed to the file and not what a handler
    // holds in memory. Columns come back joined by '|', as in "D1|A|/path".
    std::string sqlite3(const std::string& sql) const {
        return captureOutput({"sqlite3", "-batch", databasePath_, sql});
    }
    // A file row and its event, and a folder rule, as a device's workers leave them.
    void addRows(STVDeviceInformationHandler& handler) {
        // The rows depend on each other through foreign keys: the device row must be stored
        // already, the root folder goes in before the file below it, and the file before its
        // event.
        auto* connection = handler.deviceDBConnection();
        auto root = std::make_shared<STVDrivenFile>();
        root->setFile_id(kNilFileID);
        root->setDevice_id(handler.device()->serverID());
        root->setIs_folder(true);
        root->setName_long("");
        root->setName_short("");
        root->setModify_date(SQLiteDate{});
        // The copy takes over the device id and the date. Its file id is cleared so that it does
        // not share the root's primary key.
        auto file = std::make_shared<STVDrivenFile>(*root);
        file->setFile_id(std::nullopt);
        file->setParent_id(kNilFileID);
        file->setIs_folder(false);
        file->setName_long("a.txt");
        file->setName_short("a.txt");
        file->setSize(10);
        connection->fileHandler()->addFiles({root, file});
        STVEventJournalEntry event;
        event.setEventType(kEventTypeCreated);
        event.setEventDate(SQLiteDate{});
        // Read only after addFiles, since the file had no id until then; the journal row must
        // refer to a stored file.
        event.setFileId(file->file_id());
        event.setPath("/a.txt");
        handler.addEvent(&event);
        // There is no column list, so the thirteen values must follow the order of the table's
        // columns: the id, two flags, the root folder '/', and so on. A column added to fscr makes
        // this statement fail.
        connection->databaseHandler()->executeUpdate(
            "INSERT INTO fscr VALUES ('R1', 0, 0, '/', '', '', 0, 0, 0, 0, 0, 0, '')");
    }

    // For a database other than the fixture's own; the output is dropped, so this serves for
    // changing rows and not for reading them.
    static void sqlite3Of(const std::string& database, const std::string& sql) {
        captureOutput({"sqlite3", "-batch", database, sql});
    }
    // Every item in the folders, links not followed: name, owner, mode and content.
    static std::vector<std::string> snapshot(const std::vector<std::string>& folders) {
        std::vector<std::string> items;
        for (const auto& folder : folders) {
            struct stat facts {};
            // A folder that is itself a link is left out. Callers also pass the link's target, so
            // changes made through the link still show there.
            if (lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                lstat(entry.path().c_str(), &facts);
                items.push_back(entry.path().string() + " " + std::to_string(facts.st_uid) + " " +
                                std::to_string(facts.st_mode) + " " +
                                (S_ISREG(facts.st_mode) ? readFile(entry.path()) : ""));
            }
        }
        // Directory iteration has no set order; sorting makes two snapshots comparable with ==.
        std::sort(items.begin(), items.end());
        return items;
    }

    // Declaration order matters: databasePath_ is built from mountPoint_. The path has no .stovari
    // folder because the fixture's devices are not marked as having a Mac file system.
    std::string mountPoint_ = tmp() + "/Data";
    std::string databasePath_ = mountPoint_ + "/Stovari-Account-A.db";
    std::shared_ptr<STVClient> client_ = std::make_shared<AccountClient>("A");
};

TEST_F(DeviceInformationHandlerTest, WhereTheDatabaseOfAVolumeLies) {
    // The root volume uses the .stovari folder whatever its file system, other volumes only with a
    // Mac one. A missing or empty mount point, a missing account, or an account id with path parts
    // such as "../../etc/x" gives no path at all, so an id cannot lead out of the volume.
    const struct {
        std::optional<std::string> mountPoint;
        std::optional<std::string> accountId;
        bool macFileSystem;
        std::optional<std::string> path;
    } cases[] = {
        {"/", "A", false, "/.stovari/Stovari-Account-A.db"},
        {"/", "A", true, "/.stovari/Stovari-Account-A.db"},
        {"/media/u/Data", "A", true, "/media/u/Data/.stovari/Stovari-Account-A.db"},
        {"/media/u/Data", "A", false, "/media/u/Data/Stovari-Account-A.db"},
        {std::nullopt, "A", false, std::nullopt},
        {"", "A", false, std::nullopt},
        {"/media/u/Data", std::nullopt, false, std::nullopt},
        {"/media/u/Data", "../../etc/x", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(STVDeviceInformationHandler::dbFilePathForMountPoint(c.mountPoint, c.accountId,
                                                                       c.macFileSystem),
                  c.path)
            << c.mountPoint.value_or("(none)");
    }
}

TEST_F(DeviceInformationHandlerTest, AVolumeWithoutADatabaseIsNotIdentifiedAndGetsNone) {
    EXPECT_FALSE(STVDeviceInformationHandler::create(mountPoint_, client_, false));
    EXPECT_FALSE(createFor("D1", false));
    // Checked after both attempts, by path and by device: merely looking at a volume must not
    // leave a file on it.
    EXPECT_FALSE(std::filesystem::exists(databasePath_));
    EXPECT_FALSE(STVDeviceInformationHandler::create(mountPoint_, nullptr, false));
    // A missing device gives no handler even when creating is allowed.
    EXPECT_FALSE(
        STVDeviceInformationHandler::create(std::shared_ptr<const STVDevice>(), client_, true));
}

TEST_F(DeviceInformationHandlerTest, CreatingStoresTheDeviceAndIdentifyingFindsIt) {
    auto created = createFor("D1", true);
    ASSERT_TRUE(created);
    EXPECT_EQ(sqlite3("SELECT device_id, account_id, mount_point FROM device"),
              "D1|A|" + mountPoint_);
    // Releases the connection, so the next handler has to learn the device from the file.
    created.reset();

    auto identified = STVDeviceInformationHandler::create(mountPoint_, client_, false);
    ASSERT_TRUE(identified);
    ASSERT_TRUE(identified->device());
    EXPECT_EQ(identified->device()->localID(), "D1");
    EXPECT_EQ(identified->device()->serverID(), "D1");
    EXPECT_EQ(identified->device()->lastKnownMountPoint(), mountPoint_);
    // The device table has no column for a name, so a device rebuilt from its row cannot know one.
    EXPECT_FALSE(identified->device()->lastKnownName());

    EXPECT_TRUE(createFor("D1", false));
    EXPECT_FALSE(createFor("D2", false));  // the database belongs to another device
}

// The volume was last seen elsewhere: whatever the difference and whether file rows refer to the
// device row, the stored mount point becomes the current one.
TEST_F(DeviceInformationHandlerTest, IdentifyingMovesTheStoredMountPoint) {
    std::string onlyCase = mountPoint_;
    // The cast is needed because toupper is undefined for negative char values, which bytes above
    // 127 can be.
    for (auto& c : onlyCase) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // An unrelated path, one that merely starts with the current path, and one that differs only
    // in case: a comparison by prefix or without regard to case would wrongly take the last two
    // for the current mount point.
    for (const std::string& old : {std::string("/media/u/Old"), mountPoint_ + "X", onlyCase}) {
        for (bool withRows : {false, true}) {
            // Starts each of the six rounds with a new database, so rows of the round before
            // cannot affect the counts.
            std::filesystem::remove(databasePath_);
            auto handler =
                STVDeviceInformationHandler::create(device("D1", mountPoint_), client_, true);
            ASSERT_TRUE(handler);
            if (withRows) addRows(*handler);
            // Creating stored the current mount point, so the old one has to be written in
            // afterwards, past the handler.
            handler->deviceDBConnection()->databaseHandler()->executeUpdate(
                "UPDATE device SET mount_point = ?", {old});
            handler.reset();

            auto identified = STVDeviceInformationHandler::create(mountPoint_, client_, false);
            ASSERT_TRUE(identified) << old;
            // The count of 1 shows that the row was changed in place and no second device row was
            // added.
            EXPECT_EQ(sqlite3("SELECT mount_point, count(*) FROM device"), mountPoint_ + "|1")
                << old << withRows;
            // The two rows are the root folder and a.txt; they refer to the device row and must
            // survive its update.
            EXPECT_EQ(sqlite3("SELECT count(*) FROM file"), withRows ? "2" : "0");
        }
    }
}

TEST_F(DeviceInformationHandlerTest, CreatingAgainForTheSameDeviceKeepsEveryRow) {
    auto first = createFor("D1", true);
    ASSERT_TRUE(first);
    addRows(*first);
    first.reset();
    auto again = createFor("D1", true);
    ASSERT_TRUE(again);
    // Expected are the root and a.txt, one event, one folder rule and the single device id, hence
    // "2|1|1|D1".
    EXPECT_EQ(sqlite3("SELECT (SELECT count(*) FROM file), (SELECT count(*) FROM eventjournal), "
                      "(SELECT count(*) FROM fscr), (SELECT group_concat(device_id) FROM device)"),
              "2|1|1|D1");
}

// The rows of another device would claim files backed up that this device never sent, and would
// keep its device row from being stored at all.
TEST_F(DeviceInformationHandlerTest, ADatabaseOfAnotherDeviceKeepsOnlyItsFolderRules) {
    auto old = createFor("D1", true);
    ASSERT_TRUE(old);
    addRows(*old);
    // Adds an unfinished transaction to the rows of addRows, so that each kind of row tied to the
    // old device is there to be dropped.
    old->deviceDBConnection()->transactionsHandler()->saveTransactionID("T1", "F1");
    old.reset();

    std::unique_ptr<STVDeviceInformationHandler> handler;
    std::string log = capturedLog([&] { handler = createFor("D2", true); });
    ASSERT_TRUE(handler);
    EXPECT_NE(log.find("[WARN] The database at " + databasePath_ + " belonged to the device D1"),
              std::string::npos)
        << log;
    // Files, events and transactions are gone, the one folder rule stays, and D2 has replaced D1
    // instead of joining it, which would read "D1,D2".
    EXPECT_EQ(sqlite3("SELECT (SELECT count(*) FROM file), (SELECT count(*) FROM eventjournal), "
                      "(SELECT count(*) FROM CurrentTransactions), (SELECT count(*) FROM fscr), "
                      "(SELECT group_concat(device_id) FROM device)"),
              "0|0|0|1|D2");
    handler.reset();
    // Opening without create is refused for a foreign device, so success here shows that the file
    // now counts as D2's.
    EXPECT_TRUE(createFor("D2", false));
}

TEST_F(DeviceInformationHandlerTest, CountersAndTheJournalGoThroughTheConnection) {
    auto handler = createFor("D1", true);
    ASSERT_TRUE(handler);
    addRows(*handler);
    // Only a.txt counts, with its 10 bytes; the root folder row does not. The file was never
    // marked as synchronized, so the same figures appear as remaining.
    EXPECT_EQ(handler->fileCount(), 1);
    EXPECT_EQ(handler->fileSize(), 10);
    EXPECT_EQ(handler->remainingFileCount(), 1);
    EXPECT_EQ(handler->remainingSize(), 10);
    EXPECT_EQ(handler->deletedFileCount(), 0);
    EXPECT_EQ(handler->deletedSize(), 0);

    auto events = handler->getEvents();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_TRUE(handler->getAllDeletedEvents()->empty());
    // The file's only event is a creation, so a lookup among deletions finds nothing although the
    // file id is known.
    EXPECT_FALSE(handler->deletedEventsWithFileId(*events->front().fileId(), SQLiteDate{}));
    // Null events are accepted and ignored, both when adding and when removing.
    handler->addEvent(nullptr);
    handler->removeEvent(nullptr);
    handler->removeEvent(&events->front());
    EXPECT_TRUE(handler->getEvents()->empty());

    // A handler built by its constructor has no connection. Its counters then read 0, and its
    // events are absent altogether, unlike the empty list that an opened database without events
    // gives.
    STVDeviceInformationHandler unopened(client_, mountPoint_);
    EXPECT_EQ(unopened.fileCount(), 0);
    EXPECT_FALSE(unopened.getEvents());
}

TEST_F(DeviceInformationHandlerTest, TheFolderTreeIsKeptAsACopy) {
    STVDeviceInformationHandler handler(client_, mountPoint_);
    EXPECT_FALSE(handler.folderTree());
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(mountPoint_);
    handler.setFolderTree(tree);
    // Changing the caller's tree after handing it over must not reach the handler, which copied it
    // on the way in.
    tree->setFolderPath("/elsewhere");
    ASSERT_TRUE(handler.folderTree());
    EXPECT_EQ(handler.folderTree()->folderPath(), mountPoint_);
    // Compares pointers: two calls return two objects, so a caller that changes one does not
    // change the handler's tree.
    EXPECT_NE(handler.folderTree(), handler.folderTree());
}

TEST_F(DeviceInformationHandlerTest, OnlyItsOwnConnectionReportsABrokenDatabase) {
    auto handler = createFor("D1", true);
    ASSERT_TRUE(handler);
    BrokenDatabaseListener listener;
    // Reported before a delegate is set: this must do no harm, and it is not kept for a delegate
    // that comes later, as the count of 0 below shows.
    handler->deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
        handler->deviceDBConnection());
    handler->setDelegate(&listener);
    // A real connection, but not the handler's own; its report is dropped although a delegate is
    // listening by now.
    auto other = STVDeviceDatabaseConnection::create(tmp() + "/other.db", nullptr);
    handler->deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(other.get());
    EXPECT_EQ(listener.reports, 0);
    handler->deviceDatabaseConnectionDidDetectedThatDatabaseHasBeenBroken(
        handler->deviceDBConnection());
    EXPECT_EQ(listener.reports, 1);
}

TEST_F(DeviceInformationHandlerTest, CleanUpRemovesTheDatabaseFilesAndTellsTheOtherPrograms) {
    // The handler is released at once; what matters here is the database file it leaves behind.
    createFor("D1", true).reset();
    for (const char* suffix : {"-journal", ".backup", "-malformed-2020-01-01T00:00:00+0000"}) {
        writeFile(databasePath_ + suffix, "x");
    }
    int removedPosts = 0;
    // The poster is static and holds a reference to a local variable, so it must be cleared before
    // the test returns. Keep ASSERT checks out of the lines up to that point, as a failing one
    // would return early with the poster still set.
    STVDeviceInformationHandler::setDeviceRemovedPoster([&] { ++removedPosts; });

    // Neither of these calls may remove the file or post anything; they come first so that the
    // file is still there to prove it.
    STVDeviceInformationHandler::cleanUpForDevice(*device("D1", ""), *client_);
    STVDeviceInformationHandler::cleanUpForDevice(*device("D1", mountPoint_), AccountClient(""));
    EXPECT_EQ(removedPosts, 0);
    EXPECT_TRUE(std::filesystem::exists(databasePath_));

    STVDeviceInformationHandler::cleanUpForDevice(*device("D1", mountPoint_), *client_);
    STVDeviceInformationHandler::setDeviceRemovedPoster(nullptr);
    EXPECT_EQ(removedPosts, 1);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
        left.push_back(entry.path().filename().string());
    }
    // The journal and the safety copy go with the database, while a damaged file set aside earlier
    // stays.
    EXPECT_EQ(left,
              std::vector<std::string>{"Stovari-Account-A.db-malformed-2020-01-01T00:00:00+0000"});
}

// What lies on a volume may come from another local user: his database (with his device id
// and his journal) must not become the user's device, nor a link lead the agent into the
// user's database of another volume and rewrite it. Nothing refused is opened or changed.
TEST_F(DeviceInformationHandlerTest, AVolumeIsNotIdentifiedByFilesAnotherUserCouldControl) {
    namespace fs = std::filesystem;
    const std::string other = tmp() + "/Other";
    // The user's own database on another volume, its journal made, as an agent leaves it.
    const std::string otherFolder = other + "/.stovari";
    fs::create_directories(otherFolder);
    // The device is marked as having a Mac file system, so its database lands in the .stovari
    // folder. The handler is a temporary that is gone after this statement, so the cases below
    // copy a file nobody has open.
    ASSERT_TRUE(STVDeviceInformationHandler::create(
        [&] {
            auto disk = device("OTHER", other)->mutableCopy();
            disk->setSpecificMacFileSystem(true);
            return disk->copy();
        }(),
        client_, true));
    const std::string otherDatabase = otherFolder + "/Stovari-Account-A.db";
    const bool root = geteuid() == 0;
    // An owner is just a number to chown, so no such account has to exist. The expected message of
    // the first case spells out the same number.
    const uid_t stranger = 65534;

    const struct {
        const char* what;
        bool planted;  // needs another owner
        std::function<void(const std::string& folder, const std::string& database)> make;
        const char* reason;  // nothing when the volume is identified
    } cases[] = {
        {"another user's database that anybody may write", true,
         [&](auto&, auto& db) {
             fs::copy_file(otherDatabase, db);
             // If this database were accepted, the handler's device would carry the id PLANTED.
             sqlite3Of(db, "UPDATE device SET device_id = 'PLANTED'");
             // A failed ASSERT inside a lambda leaves only the lambda; the loop below would go on
             // with the case half prepared.
             ASSERT_EQ(chown(db.c_str(), stranger, stranger), 0);
             chmod(db.c_str(), 0666);
         },
         "belongs to another user (uid 65534)"},
        {"the user's database that anybody may write", false,
         [&](auto&, auto& db) {
             fs::copy_file(otherDatabase, db);
             // Owning the file is not enough: with mode 0666 others could have written its rows.
             chmod(db.c_str(), 0666);
         },
         "can be written by other users"},
        {"a link to the user's database of another volume", false,
         [&](auto&, auto& db) { fs::create_symlink(otherDatabase, db); }, "is a symbolic link"},
        {"a link to the database folder of another volume", false,
         [&](auto& folder, auto&) {
             // The loop has already made the folder. It is still empty, so it can be removed to
             // free its name for the link.
             fs::remove(folder);
             fs::create_directory_symlink(otherFolder, folder);
         },
         "is a symbolic link"},
        {"a folder that anybody may change", false,
         [&](auto& folder, auto& db) {
             fs::copy_file(otherDatabase, db);
             // Without the sticky bit anyone who may write to the folder can rename or replace the
             // files in it, whoever owns them.
             chmod(folder.c_str(), 0777);
         },
         "can be changed by other users and is not sticky"},
        {"another user's journal beside the user's database", true,
         [&](auto&, auto& db) {
             fs::copy_file(otherDatabase, db);
             // The database itself is in order here. SQLite would roll a live journal into it on
             // opening, so the journal's owner matters as much as the database's.
             writeFile(db + "-journal", "a journal to roll into the database");
             ASSERT_EQ(chown((db + "-journal").c_str(), stranger, stranger), 0);
         },
         "-journal' belongs to another user"},
        {"another user's copy beside the user's database", true,
         [&](auto&, auto& db) {
             fs::copy_file(otherDatabase, db);
             // A copy is put in place of a damaged database, so a foreign one could become the
             // user's database later.
             writeFile(db + ".backup", "a copy to restore");
             ASSERT_EQ(chown((db + ".backup").c_str(), stranger, stranger), 0);
         },
         ".backup' belongs to another user"},
        {"the user's database in a sticky folder that anybody may change", false,
         [&](auto& folder, auto& db) {
             fs::copy_file(otherDatabase, db);
             // The counterpart of the 0777 case: the sticky bit keeps other users from replacing a
             // file they do not own, so this volume is identified.
             chmod(folder.c_str(), 01777);
         },
         nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give files away, so these cases are passed over for an ordinary user while
        // the others still run.
        if (c.planted && !root) continue;
        const std::string mount = tmp() + "/Volume" + std::to_string(++index);
        const std::string folder = mount + "/.stovari";
        const std::string database = folder + "/Stovari-Account-A.db";
        fs::create_directories(folder);
        c.make(folder, database);
        // Taken after the planting, and of the linked volume's folder too, so that a write through
        // a link would show as a difference.
        const auto before = snapshot({folder, otherFolder});

        std::unique_ptr<STVDeviceInformationHandler> handler;
        const std::string log = capturedLog(
            [&] { handler = STVDeviceInformationHandler::create(mount, client_, true); });
        if (!c.reason) {
            ASSERT_TRUE(handler);
            // The id comes from the copied database, which shows that the file was used and not
            // made anew.
            EXPECT_EQ(handler->device()->localID(), "OTHER");
            // The comparison with the snapshot is for refused volumes only; identifying one stores
            // its new mount point, so its file does change.
            continue;
        }
        EXPECT_FALSE(handler);
        EXPECT_THAT(log,
                    testing::HasSubstr("[WARN] The database `" + database + "' is not used: "));
        EXPECT_THAT(log, testing::HasSubstr(c.reason));
        EXPECT_EQ(snapshot({folder, otherFolder}), before);
    }
    // Had any case followed a link and been identified, this row would hold the path of one of the
    // volumes made above.
    EXPECT_EQ(captureOutput({"sqlite3", otherDatabase, "SELECT mount_point FROM device"}), other);
}

}  // namespace

// A volume's shared folder (root's, sticky, writable by all) where another user planted names
// before: an empty file at the user's database name, or a journal beside the safety copy of
// the user's database. The user's database is made, opened and copied all the same, in a room
// of the user's, and the planted files stay as they are.
TEST_F(DeviceInformationHandlerTest, NamesAnotherUserPlantedKeepNoVolumeFromBeingBackedUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    namespace fs = std::filesystem;
    const uid_t stranger = 65534;
    const auto plant = [&](const std::string& path) {
        writeFile(path, "");
        ASSERT_EQ(chown(path.c_str(), stranger, stranger), 0);
    };
    const struct {
        const char* what;
        bool ownDatabaseFirst;
        // An empty suffix plants the file at the database's very name.
        const char* planted;  // after the database's name
    } cases[] = {{"a journal of the safety copy", true, ".backup-journal"},
                 {"an empty file at the name", false, ""}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mount = tmp() + "/Shared" + std::to_string(++index);
        const std::string folder = mount + "/.stovari";
        const std::string shared = folder + "/Stovari-Account-A.db";
        fs::create_directories(folder);
        // Set explicitly, because create_directories gives no sticky bit and its mode is cut down
        // by the umask.
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        auto disk = device("D1", mount)->mutableCopy();
        disk->setSpecificMacFileSystem(true);
        const auto volume = disk->copy();
        if (c.ownDatabaseFirst) {
            // Made while the folder was not shared yet, as before rooms were kept.
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            ASSERT_TRUE(STVDeviceInformationHandler::create(volume, client_, true));
            ASSERT_TRUE(fs::exists(shared));
            ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        }
        plant(shared + c.planted);

        std::unique_ptr<STVDeviceInformationHandler> handler;
        const std::string log = capturedLog(
            [&] { handler = STVDeviceInformationHandler::create(volume, client_, true); });
        ASSERT_TRUE(handler) << log;
        EXPECT_EQ(handler->device()->localID(), "D1");
        auto path = STVDeviceInformationHandler::dbFilePathForMountPoint(mount, "A", true);
        ASSERT_TRUE(path);
        // The place depends on what is on the disk as well as on the arguments: the same mount
        // point and account led to the shared path while the folder was private.
        EXPECT_NE(*path, shared);
        handler.reset();
        EXPECT_TRUE(STVStovariTools::performBackupOfDatabaseWithPath(*path));
        struct stat planted {};
        // Owner and size together show that the planted file was neither replaced nor written to.
        ASSERT_EQ(lstat((shared + c.planted).c_str(), &planted), 0);
        EXPECT_EQ(planted.st_uid, stranger);
        EXPECT_EQ(planted.st_size, 0);
    }
}

// The agent ended in the middle of a restore, between setting the damaged file aside and
// putting the copy in its place: the next start finishes the restore instead of losing the
// volume. Without the mark of a set-aside file nothing is restored (a device removed on purpose
// has neither file).
TEST_F(DeviceInformationHandlerTest, AStartFinishesARestoreCutShort) {
    {
        auto created = createFor("D1", true);
        ASSERT_TRUE(created);
        addRows(*created);
    }
    namespace fs = std::filesystem;
    // Copied after the block above released the handler, so the copy holds the finished rows,
    // including the one event.
    fs::copy_file(databasePath_, databasePath_ + ".backup");
    const std::string setAside = databasePath_ + "-malformed-2026-12-15T11:00:00+00:00";
    const struct {
        const char* what;
        bool setAsideFile;
        bool restored;
    } cases[] = {{"only the copy is left", false, false},
                 {"the copy beside a set-aside file", true, true}};
    // The order matters: the first case must leave the copy untouched, since the second restores
    // from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the first round this removes the database made above. Removing a path that does not
        // exist is no error, so later rounds and the line below need no check.
        fs::remove(databasePath_);
        fs::remove(setAside);
        if (c.setAsideFile) writeFile(setAside, "damaged");
        // Create is false, so a database found afterwards can only have come from the copy.
        auto handler = STVDeviceInformationHandler::create(mountPoint_, client_, false);
        EXPECT_EQ(static_cast<bool>(handler), c.restored);
        EXPECT_EQ(fs::exists(databasePath_), c.restored);
        if (handler) {
            // The event was in the copy; a new, empty database would give 0.
            EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "1");
        }
    }
}
