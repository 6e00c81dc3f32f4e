/*
 * Tests the table of files and folders, in which a row knows only its name and its parent, so
 * paths are found by walking names down from the root or parents up to it. A common tree is built
 * for each test; rows are then added, moved, marked as deleted, removed, scanned or recorded as
 * uploaded, and the results are compared with the handler's answers and with SQL text. The
 * counters of finished, remaining and deleted files are checked against a plain walk of the rows.
 * Two tests count the pages read, so that look-ups and counters stay cheap in a large table.
 */
#include "agent/database/STVDBFileTableHandler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DeviceDatabaseFixture.h"
#include "agent/database/DatabaseQueries.h"
#include "agent/database/STVDBEventJournalTableHandler.h"
#include "agent/database/STVDatabaseTransaction.h"

using database_fixture::DeviceDatabaseTest;
using database_fixture::kDeviceID;
using testing_support::capturedLog;
using File = std::shared_ptr<STVDrivenFile>;

namespace {

// These names catch a statement that pastes text instead of binding it: quotes would end a
// literal, and "%" and "_" are wildcards of LIKE.
constexpr const char* kQuoted = "it's \"quoted\".jpg";
constexpr const char* kPercent = "100% done.txt";
constexpr const char* kUnderscore = "a_b.txt";
// The literal is cut into pieces because a \x escape takes in all hex digits after it: "\xAF"
// followed directly by "c" would be read as one longer number.
constexpr const char* kUnicodeFolder =
    "\xC3\x9Cn\xC3\xAF"
    "c\xC3\xB8"
    "d\xC3\xA9 folder";
constexpr const char* kUnicodeFile = "\xE6\x97\xA5\xE6\x9C\xAC with space.txt";

// The root row, /Photos with three files whose names hold quotes, "%" and "_", /Ph_tos (which
// "_" as a wildcard would confuse with /Photos) and a folder and file with non-ASCII names.
class FileTableTest : public DeviceDatabaseTest {
  protected:
    // Parents are added before their children, as a row can only name a parent that is already
    // stored. The file sizes 100, 200, 300, 50 and 70 are all different, so a wrong sum shows
    // which file was missed or counted too often.
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        root_ = addRoot();
        photos_ = add(root_, "Photos", true);
        quoted_ = add(photos_, kQuoted, false, 100);
        percent_ = add(photos_, kPercent, false, 200);
        underscore_ = add(photos_, kUnderscore, false, 300);
        phtos_ = add(root_, "Ph_tos", true);
        x_ = add(phtos_, "x.txt", false, 50);
        unicodeFolder_ = add(root_, kUnicodeFolder, true);
        unicodeFile_ = add(unicodeFolder_, kUnicodeFile, false, 70);
    }

    // The condition is pasted into the statement as it stands, so callers put the quotes around
    // their ids and names themselves; the default "1" is true for all rows.
    std::string count(const std::string& where = "1") {
        return sqlite3("SELECT count(*) FROM file WHERE " + where);
    }
    // Writes the event as plain SQL, so that a test can choose the retry count directly and give
    // one file several rows. The random id keeps those rows apart.
    void journal(const File& file, int retries) {
        sqlite3(
            "INSERT INTO eventjournal VALUES (lower(hex(randomblob(16))), 'Changed', "
            "'2020-01-01 00:00:00.0000000', '" +
            *file->file_id() + "', '/p', '', " + std::to_string(retries) + ")");
    }

    // The six counters as a walk of every file's row gives them.
    std::string walkedCounters() const {
        // total() gives 0.0 where sum() would give NULL for no rows, and its result is a floating
        // number; text() writes its values with ".0" to match. The order is count and size of the
        // remaining, the completed and the deleted files, the same as in text().
        return sqlite3(
            "SELECT total(name_long IS NOT NULL AND synchronized IS NULL), "
            "total(CASE WHEN name_long IS NOT NULL AND synchronized IS NULL THEN size END), "
            "total(name_long IS NOT NULL AND synchronized IS NOT NULL), "
            "total(CASE WHEN name_long IS NOT NULL AND synchronized IS NOT NULL THEN size END), "
            "total(name_long IS NULL), total(CASE WHEN name_long IS NULL THEN size END) "
            "FROM file WHERE is_folder=0");
    }

    // The pages of the database file a reading takes from the disk, none of them cached before.
    int pagesRead(const std::function<void()>& reading) {
        ::sqlite3* handle = files_->databaseHandler()->database()->sqliteHandle();
        // Pages still in the cache would not be counted as misses, so the connection gives up what
        // it can before the reading begins.
        sqlite3_db_release_memory(handle);
        int current = 0, highest = 0;
        // The last argument, 1, sets the counter of cache misses back to zero, and the call after
        // the reading then gives the misses of that reading alone.
        sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
        reading();
        sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
        return current;
    }

    int pagesOfTheTable() {
        // NOT INDEXED keeps SQLite from using an index, so this walks the table itself and gives
        // the measure that other readings are compared with.
        return pagesRead([&] {
            DatabaseQueries::firstInteger(*files_->databaseHandler(),
                                          "SELECT count(md5) FROM file NOT INDEXED");
        });
    }

    File root_, photos_, quoted_, percent_, underscore_, phtos_, x_, unicodeFolder_, unicodeFile_;
};

TEST_F(FileTableTest, RowsAreStoredWithEveryColumnAsBound) {
    EXPECT_EQ(quoted_->file_id()->size(), 36u);
    // The root row has no parent and an empty name. Its date is the epoch, and it counts as
    // neither uploaded nor scanned.
    EXPECT_EQ(sqlite3("SELECT parent_id IS NULL, is_folder, name_long, name_short, synchronized IS "
                      "NULL, scanned IS NULL, retry_count, courier_drive_id, md5, modify_date, "
                      "size, fcr FROM file WHERE file_id = '" +
                      std::string(kNilFileID) + "'"),
              "1|1|||1|1|0|||1970-01-01 00:00:00.0000000|1|");
    EXPECT_EQ(sqlite3("SELECT name_long, parent_id = '" + *photos_->file_id() +
                      "', is_folder, size FROM file WHERE file_id = '" + *quoted_->file_id() + "'"),
              std::string(kQuoted) + "|1|0|100");
    // Names are the platform's bytes, unchanged.
    EXPECT_EQ(sqlite3("SELECT hex(name_long) FROM file WHERE file_id = '" +
                      *unicodeFile_->file_id() + "'"),
              "E697A5E69CAC2077697468207370616365"
              "2E747874");
}

TEST_F(FileTableTest, RowsThatCannotBeStoredAreLeftOutAndTheBatchGoesOn) {
    // A second row with the same name in the same folder is refused. The other entries fail in
    // other ways: a null pointer, an id in use, no date, no device and a parent that has no row.
    auto sameName = model(photos_->file_id(), kQuoted, false);
    auto sameID = model(photos_->file_id(), "other", false);
    sameID->setFile_id(*quoted_->file_id());
    auto noDate = model(photos_->file_id(), "no date", false);
    noDate->setModify_date(std::nullopt);
    auto noDevice = model(photos_->file_id(), "no device", false);
    noDevice->setDevice_id(std::nullopt);
    auto unknownParent = model("NOT-A-ROW", "orphan", false);
    auto good = model(photos_->file_id(), "good", false);
    const std::string before = count();

    files_->addFiles({sameName, nullptr, sameID, noDate, noDevice, unknownParent, good});

    // Only the last entry is good, so exactly one row is added. It stands at the end of the list,
    // which shows that the failures before it did not stop the batch.
    EXPECT_EQ(std::stoi(count()), std::stoi(before) + 1);
    EXPECT_EQ(count("name_long = 'good'"), "1");
    // The row with the id already in use must be refused and must not take the place of the stored
    // one.
    EXPECT_EQ(count("file_id = '" + *quoted_->file_id() + "' AND name_long = 'other'"), "0");
    EXPECT_TRUE(sameName->file_id());  // given an id although nothing was stored
}

TEST_F(FileTableTest, NothingIsStoredBeforeTheDeviceIsKnown) {
    // Foreign keys are off so that the rows can be deleted in any order. With the device row gone,
    // even the root is not stored.
    sqlite3("PRAGMA foreign_keys = OFF; DELETE FROM file; DELETE FROM device;");
    addRoot();
    EXPECT_EQ(count(), "0");
}

TEST_F(FileTableTest, NamesThatAreNotTextAreRefusedWithAWarning) {
    // The four kinds are a byte that never occurs in UTF-8, a sequence that ends too early, an
    // overlong form of "/" and a control character.
    const std::string invalid[] = {
        "bad\xFF"
        "name",
        "half\xC3", "over\xC0\xAFlong", "nul\x01"};
    for (const auto& name : invalid) {
        // The first attempt must warn without putting the raw name in the log. The second repeats
        // the same name and must stay silent, so a folder scanned many times does not fill the
        // log.
        std::string log = capturedLog([&] { add(photos_, name, false); });
        EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
        EXPECT_EQ(log.find(name), std::string::npos) << "raw bytes in the log";
        // A rescan meets the name again: it stays out, and the log said so already.
        log = capturedLog([&] { add(photos_, name, false); });
        EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    }
    // The three files from the setup are still the only ones, so none of the eight attempts stored
    // a row.
    EXPECT_EQ(count("parent_id = '" + *photos_->file_id() + "'"), "3");
}

TEST_F(FileTableTest, PathsResolveComponentByComponent) {
    const std::string photos = "/Photos/";
    const struct {
        std::string path;
        // Points at the fixture's member, and a null pointer means that the path must not be
        // found.
        const File* expected;
    } cases[] = {
        {"/", &root_},
        {"/Photos", &photos_},
        {photos + kUnderscore, &underscore_},
        {photos + kQuoted, &quoted_},
        {photos + kPercent, &percent_},
        {"/Ph_tos/x.txt", &x_},
        {"/" + std::string(kUnicodeFolder) + "/" + kUnicodeFile, &unicodeFile_},
        {"/PHOTOS", nullptr},                           // names compare with their case
        {"/Ph%tos", nullptr},                           // "%" and "_" are plain characters
        {"/P_otos", nullptr},                           //
        {"/Photos/x.txt", nullptr},                     // x.txt lies in another folder
        {"/Missing/" + std::string(kQuoted), nullptr},  // a missing folder is never skipped
        {"/Photos/Missing/" + std::string(kUnderscore), nullptr},
    };
    for (const auto& c : cases) {
        File found = files_->fileWithPath(*VolumePath::parse(c.path));
        if (c.expected == nullptr) {
            EXPECT_FALSE(found) << c.path;
            continue;
        }
        ASSERT_TRUE(found) << c.path;
        EXPECT_EQ(found->file_id(), (*c.expected)->file_id()) << c.path;
        // A look-up by path also puts the path on the row it answers, which a look-up by id does
        // not do.
        EXPECT_EQ(found->filePath(), c.path);
    }
}

// A path that is not stored is answered with the folder that would hold it, from the same walk,
// so that its row can be made below that folder; only when that folder is stored.
TEST_F(FileTableTest, APathNotStoredIsAnsweredWithItsStoredFolder) {
    const struct {
        // The row and its folder are never both given: the folder comes only when the last name
        // alone is missing. For /Photos/Missing/New the folder is missing as well, so both stay
        // empty.
        const char* path;
        const File* row;
        const File* parent;
    } cases[] = {
        {"/Photos", &photos_, nullptr},
        {"/New", nullptr, &root_},
        {"/Photos/New", nullptr, &photos_},
        {"/Photos/Missing/New", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto rows = files_->rowsAtPath(*VolumePath::parse(c.path));
        EXPECT_EQ(rows.row ? rows.row->file_id() : std::nullopt,
                  c.row ? (*c.row)->file_id() : std::nullopt)
            << c.path;
        EXPECT_EQ(rows.parent ? rows.parent->file_id() : std::nullopt,
                  c.parent ? (*c.parent)->file_id() : std::nullopt)
            << c.path;
        if (rows.parent) {
            EXPECT_EQ(rows.parent->filePath(), VolumePath::parse(c.path)->parent().text());
        }
    }
}

// Inside a write transaction the folder of the last look-up is taken as known for the next
// item in it; a move, a removal, a rollback or another connection's commit in between is seen.
TEST_F(FileTableTest, TheFolderOfTheLastLookUpIsKnownUntilItMayHaveChanged) {
    // Gives "row" when the path itself is stored, "none" when its folder is not, and otherwise the
    // folder's name, after checking that the folder carries the path it was asked under.
    const auto parentOf = [&](const std::string& path) -> std::string {
        const auto rows = files_->rowsAtPath(*VolumePath::parse(path));
        if (!rows.parent) return rows.row ? "row" : "none";
        EXPECT_EQ(rows.parent->filePath(), VolumePath::parse(path)->parent().text()) << path;
        return rows.parent->name_long().value_or("");
    };
    auto& database = *files_->databaseHandler();
    {
        STVDatabaseTransaction run(database);
        ASSERT_TRUE(run.began());
        EXPECT_EQ(parentOf("/Photos/" + std::string(kQuoted)), "row");
        EXPECT_EQ(parentOf("/Photos/a"), "Photos");
        // /Photos was the folder of the look-up just before, so a remembered answer would still
        // name it. After the move the old path must give nothing and the new one the same folder.
        files_->moveFile(STVFileMovingInformation(photos_, "/Moved"));
        EXPECT_EQ(parentOf("/Photos/b"), "none");
        EXPECT_EQ(parentOf("/Moved/b"), "Moved");
        files_->markFileAsDeleted(*phtos_);
        EXPECT_EQ(parentOf("/Ph_tos/c"), "none");
        {
            // This inner transaction is never committed, so the folder Fresh is undone at the
            // closing brace. It was known inside the block and must be forgotten with it.
            STVDatabaseTransaction undone(database);
            add(root_, "Fresh", true);
            EXPECT_EQ(parentOf("/Fresh/d"), "Fresh");
        }
        EXPECT_EQ(parentOf("/Fresh/e"), "none");
        // Makes the folder with the non-ASCII name the last one looked up before the commit, since
        // that is the folder renamed next.
        EXPECT_EQ(parentOf(std::string("/") + kUnicodeFolder + "/f"), kUnicodeFolder);
        ASSERT_TRUE(run.commit());
    }
    // Renames the folder without the handler, between the two transactions, so the next one must
    // not rely on what the first had learnt.
    sqlite3("UPDATE file SET name_long = 'Elsewhere' WHERE name_long = '" +
            std::string(kUnicodeFolder) + "'");
    STVDatabaseTransaction next(database);
    EXPECT_EQ(parentOf(std::string("/") + kUnicodeFolder + "/g"), "none");
    EXPECT_EQ(parentOf("/Elsewhere/g"), "Elsewhere");
}

TEST_F(FileTableTest, RowsReadBackAsStored) {
    files_->markFileAsDeleted(*x_);
    File root = files_->getRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filePath(), "");
    // The root's own path is empty here, so that a child's path can be made by adding "/" and its
    // name. fullFilePathForFile answers "/" for the same row.
    EXPECT_FALSE(root->parent_id());
    EXPECT_EQ(root->name_long(), "");
    EXPECT_EQ(root->modify_date(), SQLiteDate{});

    File quoted = files_->fileWithFileID(*quoted_->file_id());
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->name_long(), kQuoted);
    EXPECT_EQ(quoted->parent_id(), photos_->file_id());
    EXPECT_EQ(quoted->device_id(), kDeviceID);
    EXPECT_FALSE(quoted->is_folder());
    EXPECT_EQ(quoted->size(), 100u);
    EXPECT_EQ(quoted->modify_date(), quoted_->modify_date());
    EXPECT_FALSE(quoted->synchronized());
    // Reading by id gives no path, since the row stores only its own name and its parent.
    EXPECT_FALSE(quoted->filePath());

    File deleted = files_->fileWithFileID(*x_->file_id());
    ASSERT_TRUE(deleted);
    // A deleted row has NULL names in the table, and these read back as empty text, so a test for
    // "no value" would not find a deleted row.
    EXPECT_EQ(deleted->name_long(), "");
    EXPECT_EQ(deleted->name_short(), "");

    sqlite3("UPDATE file SET synchronized = 'not a date' WHERE file_id = '" + *quoted_->file_id() +
            "'");
    // A date that does not parse reads as no date, so such a file counts here as not uploaded
    // instead of failing the read.
    EXPECT_FALSE(files_->fileWithFileID(*quoted_->file_id())->synchronized());
}

TEST_F(FileTableTest, ChildListsAndTheirPaths) {
    files_->markFileAsDeleted(*percent_);
    // Marking a file as deleted keeps its row: the plain list still has all three children, the
    // other one only the two with names.
    EXPECT_EQ(files_->filesWithParentID(*photos_->file_id()).size(), 3u);
    EXPECT_EQ(files_->notDeletedFilesWithParentID(*photos_->file_id()).size(), 2u);

    File photos = files_->fileWithPath(*VolumePath::parse("/Photos"));
    // The deleted row has no name, so no path: never its folder's, which a deletion sent for
    // it would name.
    std::vector<std::string> paths;
    for (const auto& child : files_->filesWithParent(*photos))
        paths.push_back(child->filePath().value_or("(none)"));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"(none)", "/Photos/a_b.txt",
                                               "/Photos/" + std::string(kQuoted)}));

    File root = files_->getRoot();
    for (const auto& child : files_->filesWithParent(*root)) {
        // The root's empty path gives a child one leading separator, not two.
        EXPECT_EQ(child->filePath(), "/" + *child->name_long());
    }
    File byName = files_->fileWithParentID(*photos_->file_id(), kUnderscore);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->file_id(), underscore_->file_id());
    EXPECT_FALSE(files_->fileWithParentID(*photos_->file_id(), "A_B.TXT"));
}

TEST_F(FileTableTest, ARulesRowsAreTheChildrenOfTheRowItsIdNames) {
    // Only the id and the folder are set, since the look-ups below need no more of a rule.
    auto rule = [](const std::optional<std::string>& id, const std::string& folder) {
        STVFSCRNode node;
        node.setFscr_id(id);
        node.setRoot_folder(folder);
        return node;
    };
    auto sorted = [](std::vector<std::string> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    files_->markFileAsDeleted(*percent_);
    // The rule has the id of the folder's row, and its children are found by that id as their
    // parent. The folder text is used only to build paths.
    const STVFSCRNode photos = rule(photos_->file_id(), "/Photos");

    std::vector<std::string> ids;
    for (const auto& file : files_->getFilesInFSCRNode(photos)) ids.push_back(*file->file_id());
    EXPECT_EQ(sorted(ids),
              sorted({*quoted_->file_id(), *percent_->file_id(), *underscore_->file_id()}));
    File byName = files_->getFileInFSCRNode(photos, kQuoted);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->file_id(), quoted_->file_id());
    EXPECT_FALSE(files_->getFileInFSCRNode(photos, "A_B.TXT"));
    EXPECT_FALSE(files_->getFileInFSCRNode(photos, kPercent));  // deleted: no name any more
    // A deleted row is still a row: its name is empty, its path the folder's.
    EXPECT_EQ(sorted(files_->getNamesOfFilesInFSCRNode(photos)),
              sorted({"", kQuoted, kUnderscore}));
    EXPECT_EQ(sorted(files_->getAbsolutePathsOfFilesInFSCRNode(photos)),
              sorted({"/Photos", "/Photos/a_b.txt", "/Photos/" + std::string(kQuoted)}));
    // A rule on the volume's top folder gives paths with one separator.
    EXPECT_EQ(sorted(files_->getAbsolutePathsOfFilesInFSCRNode(rule(kNilFileID, "/"))),
              sorted({"/Ph_tos", "/Photos", "/" + std::string(kUnicodeFolder)}));

    // The second part of both rules names a folder that exists, yet nothing is found: without an
    // id, or with an id no row has, the path is not tried instead.
    for (const auto& none : {rule(std::nullopt, "/Photos"), rule("NOT-A-ROW", "/Photos")}) {
        EXPECT_TRUE(files_->getFilesInFSCRNode(none).empty());
        EXPECT_FALSE(files_->getFileInFSCRNode(none, kQuoted));
        EXPECT_TRUE(files_->getNamesOfFilesInFSCRNode(none).empty());
        EXPECT_TRUE(files_->getAbsolutePathsOfFilesInFSCRNode(none).empty());
    }
}

TEST_F(FileTableTest, FullPathsFollowTheChainOfParents) {
    EXPECT_EQ(files_->fullFilePathForFile(*files_->getRoot()), "/");
    EXPECT_EQ(files_->fullFilePathForFile(*photos_), "/Photos");
    EXPECT_EQ(files_->fullFilePathForFile(*quoted_), "/Photos/" + std::string(kQuoted));

    // A chain that does not reach the root row names no place, and is never taken for a file
    // at the volume's root; the log says so once for each row.
    File orphan = model("NOT-A-ROW", "bare", false);
    orphan->setFile_id("ORPHAN");
    std::string log = capturedLog([&] {
        EXPECT_EQ(files_->fullFilePathForFile(*orphan), std::nullopt);
        EXPECT_EQ(files_->fullFilePathForFile(*orphan), std::nullopt);
    });
    // The path was asked for twice and the warning must appear once, as the same row may be met on
    // many passes.
    EXPECT_EQ(testing_support::occurrences(
                  log,
                  "[WARN] Left alone, as it names no place on the volume: file row ORPHAN, "
                  "whose parents do not reach the volume's root"),
              1u)
        << log;
    // A row that is its own parent would keep a plain walk going for ever; the answer must be no
    // path.
    File looped = model("LOOPED", "self", false);
    looped->setFile_id("LOOPED");
    EXPECT_EQ(files_->fullFilePathForFile(*looped), std::nullopt);

    files_->markFileAsDeleted(*x_);
    // The deleted file has no name to add, so its full path is that of the folder it lay in. A
    // caller must know that the row is deleted before it uses this path.
    EXPECT_EQ(files_->fullFilePathForFile(*files_->fileWithFileID(*x_->file_id())), "/Ph_tos");

    std::vector<File> list{files_->fileWithFileID(*unicodeFile_->file_id())};
    // The paths are written into the rows of the list itself, which were read by id and had none.
    files_->fillFullPathsForFiles(list);
    EXPECT_EQ(list[0]->filePath(), "/" + std::string(kUnicodeFolder) + "/" + kUnicodeFile);
}

TEST_F(FileTableTest, MissingFoldersAreCreatedOutermostFirstAndReadBack) {
    // Two folders are missing, 2012 and Raw. The outer one must be stored first, because the inner
    // row needs its id as the parent.
    File folder =
        files_->getOrCreateParentWithPath(*VolumePath::parse("/Photos/2012/Raw"), kDeviceID);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filePath(), "/Photos/2012/Raw");
    File year = files_->fileWithPath(*VolumePath::parse("/Photos/2012"));
    ASSERT_TRUE(year);
    EXPECT_EQ(folder->parent_id(), year->file_id());
    EXPECT_EQ(year->parent_id(), photos_->file_id());
    // The new folders get size 0, the epoch as date and no scan date, so the search for unscanned
    // folders will find them.
    EXPECT_EQ(sqlite3("SELECT is_folder, size, modify_date, scanned IS NULL FROM file WHERE "
                      "name_long IN ('2012', 'Raw')"),
              "1|0|1970-01-01 00:00:00.0000000|1\n1|0|1970-01-01 00:00:00.0000000|1");

    // An existing folder is answered as it is.
    File again =
        files_->getOrCreateParentWithPath(*VolumePath::parse("/Photos/2012/Raw"), kDeviceID);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_id(), folder->file_id());
    // The root has no parent to make; its own row is the answer.
    EXPECT_EQ(files_->getOrCreateParentWithPath(*VolumePath::parse("/"), kDeviceID)->file_id(),
              kNilFileID);
}

// Only a row that is really in the table is answered: a folder that could not be stored would
// give its callers an id that no row has.
TEST_F(FileTableTest, AFolderThatCannotBeStoredIsNotAnswered) {
    // The device id has no row, so already the outer folder is refused. The inner one must then
    // not be tried below an id that was never stored.
    EXPECT_FALSE(
        files_->getOrCreateParentWithPath(*VolumePath::parse("/New/Deeper"), "UNKNOWN-DEVICE"));
    capturedLog([&] {
        // The first name is not valid text and is refused, so Deeper must not be made in some
        // other place.
        EXPECT_FALSE(
            files_->getOrCreateParentWithPath(*VolumePath::parse("/Bad\xFF/Deeper"), kDeviceID));
    });
    EXPECT_EQ(count("name_long IN ('New', 'Deeper')"), "0");

    // Without a root row there is nothing to hang a folder on, so both calls answer nothing, and
    // the table stays empty.
    sqlite3("PRAGMA foreign_keys = OFF; DELETE FROM file;");
    std::string log = capturedLog([&] {
        EXPECT_FALSE(files_->getOrCreateParentWithPath(*VolumePath::parse("/a/b"), kDeviceID));
        EXPECT_FALSE(files_->getOrCreateParentWithPath(*VolumePath::parse("/"), kDeviceID));
    });
    EXPECT_NE(log.find("[ERROR] Can not generate parent for file: /a/b"), std::string::npos) << log;
    EXPECT_EQ(count(), "0");
}

TEST_F(FileTableTest, AddingAFolderAgainAsksForItsScan) {
    files_->updateScannedStatusForDrivenFile(*photos_);
    EXPECT_EQ(count("scanned IS NOT NULL"), "1");
    // The folder is already stored, so no second row is made, but its scan date is cleared, which
    // puts it back among the folders to scan.
    files_->addFiles({files_->fileWithPath(*VolumePath::parse("/Photos"))});
    EXPECT_EQ(count("scanned IS NOT NULL"), "0");
    EXPECT_EQ(count("name_long = 'Photos'"), "1");
}

TEST_F(FileTableTest, AChangeOnDiskClearsTheUploadAndTakesTheNewAttributes) {
    // Marks all rows as uploaded, folders too. The last check of this test needs that, to see that
    // the skipped folder kept its date.
    sqlite3("UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000'");
    quoted_->setSize(999);
    quoted_->setModify_date(SQLiteDate(std::chrono::seconds(2'000'000'000)));
    // The change time in nanoseconds, the inode number's 64 bits as they are.
    quoted_->setChange_date(SQLiteDate(FileDate::Tick(17'000'000'000'000'001)));
    quoted_->setInode(0xFFFF'FFFF'FFFF'FFF0u);
    files_->updateJustChangedFile(*quoted_);
    // A tick is 100 ns, so 17,000,000,000,000,001 ticks are stored as 1,700,000,000,000,000,100
    // ns. SQLite integers are signed, so the inode FFFFFFFFFFFFFFF0 is stored as -16 with the same
    // 64 bits, and it must read back as the unsigned number.
    EXPECT_EQ(sqlite3("SELECT size, modify_date, change_date, inode, synchronized IS NULL, "
                      "scanned IS NULL FROM file WHERE file_id = '" +
                      *quoted_->file_id() + "'"),
              "999|2033-05-18 03:33:20.0000000|1700000000000000100|-16|1|1");
    const auto read = files_->fileWithFileID(*quoted_->file_id());
    EXPECT_EQ(read->change_date(), quoted_->change_date());
    EXPECT_EQ(read->inode(), quoted_->inode());
    // What a look found of rows that did not know them is recorded only there, and only while
    // the row's size and date are those of the look.
    sqlite3("UPDATE file SET change_date = NULL, inode = NULL");
    // Holds the size and date that the row has now, so it passes as a look at the same file.
    auto later = std::make_shared<STVDrivenFile>(*read);
    later->setChange_date(SQLiteDate(FileDate::Tick(5)));
    later->setInode(7);
    // Differs only in its size, 1000 against the stored 999: the file has changed since, and the
    // values belong to another state of it.
    auto moved = std::make_shared<STVDrivenFile>(*later);
    moved->setSize(1000);
    files_->recordLastingAttributes({moved});
    EXPECT_EQ(count("change_date IS NOT NULL OR inode IS NOT NULL"), "0");
    files_->recordLastingAttributes({later});
    // The row knows its inode by now, so a later look must not overwrite it: the 7 stays. The
    // change date of 5 ticks is stored as 500 ns.
    later->setInode(8);
    files_->recordLastingAttributes({later});
    EXPECT_EQ(sqlite3("SELECT change_date, inode FROM file WHERE change_date IS NOT NULL"),
              "500|7");

    percent_->setSize(5);
    // The size is set on a folder, which the next call skips, so the row must keep its size of 0
    // and its upload date.
    photos_->setSize(77);
    files_->updateJustChangedFilesSkippingDirectories({photos_, percent_}, true);
    // The flag true also records the scan, so the file gets the clock's present time as its scan
    // date, while updateJustChangedFile above left the date empty.
    EXPECT_EQ(sqlite3("SELECT size, synchronized IS NULL, scanned FROM file WHERE file_id = '" +
                      *percent_->file_id() + "'"),
              "5|1|" + DBFormat::dbFormat(now()));
    EXPECT_EQ(count("name_long = 'Photos' AND size = 0 AND synchronized IS NOT NULL"), "1");
}

// An upload result whose values a test sets one by one. What is not set stays without a value,
// which is how the tests leave out a date or a checksum.
class UploadResult : public STVFileUpdateInformationSource {
  public:
    std::optional<std::string> md5;
    std::optional<SQLiteDate> modified;
    std::optional<SQLiteDate> synchronizedDate;
    uint64_t size = 0;
    std::optional<SQLiteDate> changed;
    std::optional<uint64_t> inode;

    std::optional<SQLiteDate> fileChangeDate() const override { return changed; }
    std::optional<uint64_t> fileInode() const override { return inode; }
    std::optional<std::string> fileMD5() const override { return md5; }
    std::optional<SQLiteDate> fileModificationDate() const override { return modified; }
    uint64_t fileSize() const override { return size; }
    std::optional<SQLiteDate> synchronized() const override { return synchronizedDate; }
    void setSynchronized(std::optional<SQLiteDate> date) override { synchronizedDate = date; }
};

TEST_F(FileTableTest, AnUploadIsRecordedOnlyWithItsWholeResult) {
    auto result = std::make_shared<UploadResult>();
    result->md5 = "0123456789abcdef0123456789abcdef";
    result->modified = SQLiteDate(std::chrono::seconds(86'400));
    result->size = 4096;
    // The result has a checksum, a date and a size but no upload date, so nothing may be recorded:
    // the row must not look uploaded.
    std::string log = capturedLog(
        [&] { files_->updateFile(STVFileUpdateInformation(*quoted_->file_id(), result)); });
    EXPECT_NE(log.find("[ERROR] An update of file record in DB has occured without sufficient "
                       "information"),
              std::string::npos);
    EXPECT_EQ(count("synchronized IS NOT NULL"), "0");

    result->setSynchronized(now());
    // One second later than the modification date, so that the two dates cannot be mixed up:
    // 86,401 s are stored as 86,401,000,000,000 ns, while 86,400 s show as the second day of 1970.
    result->changed = SQLiteDate(std::chrono::seconds(86'401));
    result->inode = 12;
    files_->updateFile(STVFileUpdateInformation(*quoted_->file_id(), result));
    EXPECT_EQ(sqlite3("SELECT md5, size, modify_date, change_date, inode, synchronized FROM file "
                      "WHERE file_id = '" +
                      *quoted_->file_id() + "'"),
              "0123456789abcdef0123456789abcdef|4096|1970-01-02 00:00:00.0000000|"
              "86401000000000|12|" +
                  DBFormat::dbFormat(now()));

    // A file that changed after its upload began has no checksum of what was sent: the row
    // records the upload and forgets its old checksum, and that is no error.
    result->md5.reset();
    result->size = 10;
    log = capturedLog(
        [&] { files_->updateFile(STVFileUpdateInformation(*quoted_->file_id(), result)); });
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(
        sqlite3("SELECT md5 IS NULL, size FROM file WHERE file_id = '" + *quoted_->file_id() + "'"),
        "1|10");
}

TEST_F(FileTableTest, RemovingAFolderTakesItsFilesAndTheirEventsButNeverASubfolder) {
    journal(quoted_, 0);
    journal(photos_, 0);
    journal(x_, 0);
    // This subfolder is what keeps /Ph_tos in place. /Photos holds only files and can go with
    // them.
    File sub = add(phtos_, "sub", true);

    // /Photos goes with its three files and with the events of the folder and of the quoted file.
    // /Ph_tos stays whole, x.txt and its event included, so one of the three events is left.
    files_->removeFiles({photos_, phtos_});

    EXPECT_EQ(count("file_id IN ('" + *photos_->file_id() + "', '" + *quoted_->file_id() + "', '" +
                    *percent_->file_id() + "', '" + *underscore_->file_id() + "')"),
              "0");
    EXPECT_EQ(count("file_id IN ('" + *phtos_->file_id() + "', '" + *x_->file_id() + "', '" +
                    *sub->file_id() + "')"),
              "3");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "1");

    // Once the subfolder is gone, /Ph_tos holds only a file and can be removed, and the event of
    // x.txt goes too. The order of these two calls matters.
    files_->removeFileWithID(*sub->file_id());
    files_->removeFileWithID(*phtos_->file_id());
    EXPECT_EQ(count("file_id IN ('" + *phtos_->file_id() + "', '" + *x_->file_id() + "')"), "0");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM eventjournal"), "0");
}

TEST_F(FileTableTest, DeletedRowsStayWithoutNamesAndAreFoundByNoPath) {
    std::vector<File> many;
    // With the quoted file added below, 1202 rows are marked in one call. The last of these,
    // f1200, is looked up afterwards to show that the end of a long list is not left out.
    for (int i = 0; i < 1201; ++i) many.push_back(add(phtos_, "f" + std::to_string(i), false, 1));
    many.push_back(quoted_);
    files_->markFilesAsDeleted(many);
    EXPECT_EQ(count("name_long IS NULL AND name_short IS NULL"), "1202");
    EXPECT_FALSE(files_->fileWithPath(*VolumePath::parse("/Photos/" + std::string(kQuoted))));
    EXPECT_FALSE(files_->fileWithPath(*VolumePath::parse("/Ph_tos/f1200")));
    EXPECT_EQ(files_->deletedFileCount(), 1202);
    // Each of the 1201 files counts 1 byte and the quoted one 100; deleted rows keep their sizes.
    EXPECT_EQ(files_->deletedFileSize(), 1201 + 100);
    // A new file may take the name of a deleted one.
    EXPECT_TRUE(add(photos_, kQuoted, false)->file_id());
    EXPECT_TRUE(files_->fileWithPath(*VolumePath::parse("/Photos/" + std::string(kQuoted))));
}

TEST_F(FileTableTest, AMoveChangesOnlyTheMovedRow) {
    // The folders x and y do not exist yet and are made on the way. Only the row of /Photos gets a
    // new parent and name.
    files_->moveFile(STVFileMovingInformation(photos_, "/x/y/Pictures"));
    File moved = files_->fileWithPath(*VolumePath::parse("/x/y/Pictures"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->file_id(), photos_->file_id());
    EXPECT_EQ(moved->name_short(), "Pictures");
    // The children name their folder by id, so they are found under the new path without a change
    // to their own rows.
    EXPECT_TRUE(files_->fileWithPath(*VolumePath::parse("/x/y/Pictures/" + std::string(kPercent))));
    EXPECT_FALSE(files_->fileWithPath(*VolumePath::parse("/Photos")));
    EXPECT_EQ(files_->fullFilePathForFile(*quoted_), "/x/y/Pictures/" + std::string(kQuoted));
}

TEST_F(FileTableTest, AMoveThatCannotHappenLeavesTheRowWhereItWas) {
    const struct {
        // The destination is the full new path with the new name at its end, not the folder to
        // move into.
        std::string destination;
        const char* log;
    } cases[] = {
        {"/Ph_tos", nullptr},  // the name is taken
        {"/Photos/Inner/Photos", "[ERROR] A folder can not be moved into itself"},
        {"/Ph_tos/Bad\xFF", "[WARN]"},
        {"/", "[ERROR] Unexpected situation."},
    };
    for (const auto& c : cases) {
        std::string log = capturedLog(
            [&] { files_->moveFile(STVFileMovingInformation(photos_, c.destination)); });
        // A case without a log text still checks that nothing moved; what is logged for it is left
        // open.
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.destination << log;
        }
        // The path of a file inside the folder shows both that the folder did not move and that
        // its chain up to the root is whole.
        EXPECT_EQ(files_->fullFilePathForFile(*quoted_), "/Photos/" + std::string(kQuoted))
            << c.destination;
    }
    // Without the root row the folder /New cannot be made, so the move finds no parent and ends
    // with the logged error.
    sqlite3("PRAGMA foreign_keys = OFF; DELETE FROM file WHERE file_id = '" +
            std::string(kNilFileID) + "'");
    std::string log =
        capturedLog([&] { files_->moveFile(STVFileMovingInformation(quoted_, "/New/q")); });
    EXPECT_NE(log.find("[ERROR] Unexpected situation. It seems that one folder moved into another"),
              std::string::npos);
}

TEST_F(FileTableTest, FoldersAreScannedWhenNeverScannedOrScannedDaysAgo) {
    using std::chrono::hours;
    // With the files gone, what is left are the root and three folders; 150 more make 154, while
    // one call gives no more than 100.
    sqlite3("DELETE FROM file WHERE is_folder = 0");
    std::vector<File> folders;
    for (int i = 0; i < 150; ++i) folders.push_back(add(root_, "d" + std::to_string(i), true));
    EXPECT_EQ(files_->getUnscannedFolders().size(), 100u);

    sqlite3("UPDATE file SET scanned = '" + DBFormat::dbFormat(now()) + "' WHERE is_folder = 1");
    EXPECT_TRUE(files_->getUnscannedFolders().empty());
    // A scan 48 hours old still counts as recent. Together with the 25 hours below it is 73 hours
    // old, and the folders are asked for again.
    clock_->advance(hours(48));
    EXPECT_TRUE(files_->getUnscannedFolders().empty());
    clock_->advance(hours(25));
    EXPECT_EQ(files_->getUnscannedFolders().size(), 100u);

    files_->updateScannedStatusForDrivenFile(*photos_);
    files_->resetScannedStatusForDrivenFile(*phtos_);
    // This folder's scan is as old as the root's, but a deleted folder must not be scanned.
    files_->markFileAsDeleted(*unicodeFolder_);
    sqlite3("UPDATE file SET scanned = '" + DBFormat::dbFormat(now()) +
            "' WHERE name_long LIKE 'd%'");
    std::vector<std::string> names;
    // What remains is the root, last scanned 73 hours ago, and Ph_tos, whose scan date was reset.
    // /Photos and the numbered folders were scanned just now.
    for (const auto& folder : files_->getUnscannedFolders()) names.push_back(*folder->name_long());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "Ph_tos"}));  // root and the reset folder
}

TEST_F(FileTableTest, TheOldestScanIsTheLastScannedFolder) {
    EXPECT_FALSE(files_->getLastScannedFolder());
    EXPECT_FALSE(files_->dateOfLastScannedFile());
    files_->updateScannedStatusForDrivenFile(*phtos_);
    clock_->advance(std::chrono::hours(1));
    files_->updateScannedStatusForDrivenFile(*photos_);
    // The folder answered is the one whose scan lies furthest back, Ph_tos, while
    // dateOfLastScannedFile below gives the newest date, that of /Photos. The two do not describe
    // the same row.
    File last = files_->getLastScannedFolder();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->file_id(), phtos_->file_id());
    EXPECT_EQ(files_->dateOfLastScannedFile(), now());

    files_->resetScannedStatusForAllFiles();
    EXPECT_FALSE(files_->getLastScannedFolder());
    // The root, Photos, Ph_tos and the folder with the non-ASCII name are all without a scan date
    // again.
    EXPECT_EQ(files_->getUnscannedFolders().size(), 4u);
}

TEST_F(FileTableTest, ReconcileFindsFilesNeitherUploadedNorWaiting) {
    journal(quoted_, 0);
    sqlite3("UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000' WHERE file_id = '" +
            *percent_->file_id() + "'");
    files_->markFileAsDeleted(*x_);
    auto idsOf = [](const std::vector<File>& list) {
        std::vector<std::string> ids;
        for (const auto& file : list) ids.push_back(*file->file_id());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // The quoted file has an event waiting and the one with "%" is uploaded, so both stay out.
    // x.txt is deleted but was never uploaded, and it is still found.
    auto expected =
        std::vector<std::string>{*underscore_->file_id(), *x_->file_id(), *unicodeFile_->file_id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(idsOf(files_->notSynchronizedFilesWithNoEvents()), expected);
    // Of the three, only the file with "_" lies directly in /Photos.
    EXPECT_EQ(idsOf(files_->notSynchronizedFilesWithNoEventsWithinFolder(*photos_)),
              std::vector<std::string>{*underscore_->file_id()});
}

// Every counter against the tool's answer and against the fixture's own sums: /Photos holds a
// backed-up file (100 bytes), a file changed after its upload (200) and a file never uploaded
// (300); x.txt (50) was deleted after its upload; the non-ASCII file (70) has two events that
// failed four times; folders carry sizes that must never count.
TEST_F(FileTableTest, CountersAgreeWithTheToolAndTheFixture) {
    sqlite3("UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000' WHERE is_folder = 0");
    // Folders get a size that would show at once in a sum: 670 bytes of files would become
    // thousands.
    sqlite3("UPDATE file SET size = 4096 WHERE is_folder = 1");
    percent_->setSize(200);
    // Clears the upload date that was just set, so this file with its 200 bytes counts as
    // remaining next to the 300 of the one never uploaded.
    files_->updateJustChangedFile(*percent_);
    sqlite3("UPDATE file SET synchronized = NULL WHERE file_id = '" + *underscore_->file_id() +
            "'");
    files_->markFileAsDeleted(*x_);
    // Two failed events of one file must count the file once: one file and 70 bytes, not two and
    // 140. The quoted file has 3 retries and is no error, since only more than 3 counts.
    journal(unicodeFile_, 4);
    journal(unicodeFile_, 4);
    journal(quoted_, 3);
    // Only this folder gets a scan date, so the others keep hasUnscannedFolders true, and the
    // latest scan date is the clock's present time.
    files_->updateScannedStatusForDrivenFile(*photos_);

    const struct {
        const char* name;
        std::function<int64_t()> counter;
        const char* sql;
        int64_t expected;
    } cases[] = {
        {"fileCount", [&] { return files_->fileCount(); },
         "SELECT count(*) FROM file WHERE is_folder=0 AND name_long is not null;", 4},
        {"fileSize", [&] { return files_->fileSize(); },
         "SELECT SUM (size) FROM file where is_folder=0 and name_long is not null;", 670},
        {"completedFileCount", [&] { return files_->completedFileCount(); },
         "SELECT count(*) FROM file WHERE name_long is not null AND is_folder=0 AND "
         "synchronized is not null;",
         2},
        {"completedFileSize", [&] { return files_->completedFileSize(); },
         "SELECT SUM (size) FROM file WHERE is_folder=0 AND name_long is not null AND "
         "synchronized is not null;",
         170},
        {"remainingFileCount", [&] { return files_->remainingFileCount(); },
         "SELECT count(*) FROM file WHERE name_long is not null AND is_folder=0 AND "
         "synchronized is null;",
         2},
        {"remainingFileSize", [&] { return files_->remainingFileSize(); },
         "SELECT SUM (size) FROM file WHERE is_folder=0 AND name_long is not null AND "
         "synchronized is null;",
         500},
        {"deletedFileCount", [&] { return files_->deletedFileCount(); },
         "SELECT count(*) FROM file WHERE name_long is null AND is_folder=0", 1},
        {"deletedFileSize", [&] { return files_->deletedFileSize(); },
         "SELECT SUM (size) FROM file WHERE name_long is null AND is_folder=0", 50},
        {"backup_count", [&] { return static_cast<int64_t>(files_->backup_count()); },
         "select count(*) from file where synchronized is not null and is_folder=0 AND "
         "name_long is not null;",
         2},
        {"backup_size", [&] { return static_cast<int64_t>(files_->backup_size()); },
         "select SUM(size) from file where synchronized is not null and is_folder=0 AND "
         "name_long is not null;",
         170},
        {"pending_count", [&] { return static_cast<int64_t>(files_->pending_count()); },
         "select count(*) from file where synchronized is null and is_folder=0 AND name_long "
         "is not null;",
         2},
        {"pending_size", [&] { return static_cast<int64_t>(files_->pending_size()); },
         "select SUM(size) from file where synchronized is null and is_folder=0 AND name_long "
         "is not null;",
         500},
        {"error_count", [&] { return static_cast<int64_t>(files_->error_count()); },
         "SELECT count(*) FROM file WHERE file_id in (SELECT file_id FROM eventjournal WHERE "
         "retry_count > 3);",
         1},
        {"error_size", [&] { return static_cast<int64_t>(files_->error_size()); },
         "SELECT SUM(size) FROM file WHERE file_id in (SELECT file_id FROM eventjournal WHERE "
         "retry_count > 3);",
         70},
        {"eventjournal_count", [&] { return static_cast<int64_t>(files_->eventjournal_count()); },
         "SELECT COUNT (*) FROM eventjournal;", 3},
        {"hasUnscannedFolders", [&] { return int64_t{files_->hasUnscannedFolders()}; },
         "SELECT COUNT(*) != 0 FROM file WHERE is_folder=1 AND scanned IS NULL AND name_long "
         "not null;",
         1},
        {"summaryFileSizeWithIDs",
         [&] {
             // Here a folder's size does count, and a deleted file's as well, because rows are
             // chosen by id alone: 4096 + 100 + 50 = 4246. The unknown id adds nothing.
             return files_->summaryFileSizeWithIDs(
                 {*quoted_->file_id(), *x_->file_id(), *photos_->file_id(), "NOT-A-ROW"});
         },
         "SELECT SUM(size) FROM file WHERE name_long IN ('Photos', 'x.txt') OR name_long LIKE "
         "'it%' OR (name_long IS NULL AND size = 50)",
         4096 + 100 + 50},
    };
    for (const auto& c : cases) {
        // The expected number is checked twice, against the handler and against the statement run
        // by the tool, so a mistake in the table of cases does not pass as a right answer.
        EXPECT_EQ(c.counter(), c.expected) << c.name;
        EXPECT_EQ(sqlite3(c.sql), std::to_string(c.expected)) << c.name;
    }
    // The one-pass counters give what the single ones give.
    const auto all = files_->fileCounters();
    EXPECT_EQ(all.remainingCount, files_->remainingFileCount());
    EXPECT_EQ(all.remainingSize, files_->remainingFileSize());
    EXPECT_EQ(all.completedCount, files_->completedFileCount());
    EXPECT_EQ(all.completedSize, files_->completedFileSize());
    EXPECT_EQ(all.deletedCount, files_->deletedFileCount());
    EXPECT_EQ(all.deletedSize, files_->deletedFileSize());
    EXPECT_EQ(files_->dateOfLastScannedFile(), now());
}

// Writes the counters in the form walkedCounters() gives, a count of 2 and a size of 500 as
// "2.0|500.0", so the two can be compared as text. The order of the fields must stay the same in
// both.
std::string text(const STVDBFileTableHandler::FileCounters& c) {
    std::string joined;
    for (int64_t value : {c.remainingCount, c.remainingSize, c.completedCount, c.completedSize,
                          c.deletedCount, c.deletedSize})
        joined += (joined.empty() ? "" : "|") + std::to_string(value) + ".0";
    return joined;
}

// The steps build on one another and the counters are compared after each, so a count that goes
// wrong is reported with the step that caused it.
TEST_F(FileTableTest, CountersEqualAWalkOfTheRowsAfterEveryKindOfChange) {
    const std::string settle = "UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000' ";
    // Set by the step that adds new files and used by a later one that deletes the unsettled file,
    // so these steps cannot change places.
    File added;
    const struct {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"as set up", [] {}},
        {"all settled", [&] { sqlite3(settle + "WHERE is_folder=0"); }},
        {"new files",
         [&] {
             added = add(photos_, "new.txt", false, 1000);
             add(phtos_, "y.txt", false, 7);
         }},
        {"a settled file changed", [&] { files_->updateJustChangedFile(*quoted_); }},
        {"a settled file deleted", [&] { files_->markFileAsDeleted(*x_); }},
        {"an unsettled file deleted", [&] { files_->markFileAsDeleted(*added); }},
        {"a size changed from outside",
         [&] {
             // This statement does not go through the handler, and the counters must follow the
             // new size all the same.
             sqlite3("UPDATE file SET size = 12345 WHERE file_id = '" + *percent_->file_id() + "'");
         }},
        {"a deleted file settled", [&] { sqlite3(settle + "WHERE name_long IS NULL"); }},
        {"a row removed", [&] { files_->removeFileWithID(*underscore_->file_id()); }},
        {"a folder removed with its files", [&] { files_->removeFileWithID(*photos_->file_id()); }},
        {"a folder and its file added",
         [&] {
             auto folder = add(root_, "More", true);
             add(folder, "z.txt", false, 5);
         }},
    };
    for (const auto& step : steps) {
        step.change();
        // The walk reads the rows afresh after each step, so the expected numbers need no upkeep
        // when a step is added.
        EXPECT_EQ(text(files_->fileCounters()), walkedCounters()) << step.name;
    }
}

// Whatever the table holds, the counts and the latest scan date read a small part of the file's
// pages: they are asked about once a second while files change, each time after another
// connection's commit made this one forget the pages it had read.
TEST_F(FileTableTest, CountersReadAFractionOfTheFileTablesPages) {
    std::vector<File> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(model(photos_->file_id(), "file number " + std::to_string(i) + ".txt",
                              false, 1000 + i));
    files_->addFiles(batch);
    // Half of the rows become uploaded and scanned, so both the finished and the remaining files
    // are many, and neither can be counted by looking at a few rows.
    sqlite3(
        "UPDATE file SET synchronized = '2020-01-01 00:00:00.0000000', scanned = "
        "'2020-01-01 00:00:00.0000000' WHERE rowid % 2 = 0");
    // Takes the name from about one file in a hundred, which is how a deleted row looks, so the
    // counters of deleted files have work to do too.
    sqlite3("UPDATE file SET name_long = NULL WHERE rowid % 97 = 0 AND is_folder=0");
    const int table = pagesOfTheTable();
    const int counted = pagesRead([&] {
        files_->fileCounters();
        files_->dateOfLastScannedFile();
    });
    // In a table of few pages, half of them would say little. The bound below means something only
    // when the table is large enough.
    ASSERT_GT(table, 50);
    EXPECT_LT(counted, table / 2) << "the table has " << table << " pages";
}

// The indexes kept for the counters must not draw the scan's question about one folder, nor the
// removal of a folder (its files go with it), away from the folder's own rows: among many files
// still to upload, such a walk reads every file's row for each folder, and a scan of a large
// tree never ends.
TEST_F(FileTableTest, AFoldersFilesAreReadFromItsRowsAloneAmongManyFilesStillToUpload) {
    std::vector<File> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(model(photos_->file_id(), "file number " + std::to_string(i) + ".txt",
                              false, 1000 + i));
    files_->addFiles(batch);
    // Measured before the look-ups, as the number of pages that a walk of all rows would take.
    const int table = pagesOfTheTable();
    ASSERT_GT(table, 50);
    const int scanned = pagesRead([&] {
        // The folder holds only x.txt, so a single file is the right answer although 3000 others
        // are waiting elsewhere in the table.
        EXPECT_EQ(files_->notSynchronizedFilesWithNoEventsWithinFolder(*phtos_).size(), 1u);
    });
    EXPECT_LT(scanned, table / 4) << "the table has " << table << " pages";
    // Measured apart from the scan, as the removal runs statements of its own. pagesRead empties
    // the cache again first, so pages read by the scan are not had for nothing.
    const int removed = pagesRead([&] { files_->removeFileWithID(*phtos_->file_id()); });
    EXPECT_LT(removed, table / 4) << "the table has " << table << " pages";
    // Makes sure that the removal took the folder's file along, since a removal that did nothing
    // would also read few pages.
    EXPECT_EQ(count("file_id = '" + *x_->file_id() + "'"), "0");
}

TEST_F(FileTableTest, CountersOfAnEmptyOrUnreadableTableAreZero) {
    sqlite3("PRAGMA foreign_keys = OFF; DELETE FROM file;");
    // The first round asks an empty table, the second a missing one, after the DROP at the end of
    // the first. Both must give zeros, so these counters do not tell a failed read from an empty
    // table.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(files_->fileCount(), 0);
        EXPECT_EQ(files_->fileSize(), 0);
        EXPECT_EQ(files_->remainingFileSize(), 0);
        EXPECT_EQ(files_->deletedFileSize(), 0);
        EXPECT_EQ(files_->error_size(), 0u);
        EXPECT_FALSE(files_->hasUnscannedFolders());
        EXPECT_FALSE(files_->dateOfLastScannedFile());
        EXPECT_EQ(files_->summaryFileSizeWithIDs({}), 0);
        const auto all = files_->fileCounters();
        EXPECT_EQ(std::vector({all.remainingCount, all.remainingSize, all.completedCount,
                               all.completedSize, all.deletedCount, all.deletedSize}),
                  std::vector<int64_t>(6, 0));
        // The journal is dropped together with the file table, so in the second round error_size,
        // which needs both, has neither to read.
        if (round == 0) sqlite3("DROP TABLE eventjournal; DROP TABLE file;");
    }
}

}  // namespace
