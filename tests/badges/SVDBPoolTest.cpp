/*
 * Runs SVDBPool against fixture volumes in a faked mount table and checks which database file a
 * path leads to and when a reader for it is made, shared, refused or dropped. Tests that read rows
 * create a volume's database, set the account on the pool and then ask for an accessor, since
 * without an account no reader is given. Rule refreshes and the block after an unmount run on
 * scheduler_, so they happen only when a test advances it, which makes their limits exact to the
 * millisecond.
 */
#include "badges/SVDBPool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "BadgeFixture.h"

namespace {

using badgetest::BadgeTest;
using badgetest::kAccount;

class SVDBPoolTest : public BadgeTest {
  protected:
    // This initializer runs before SetUp, so scheduler_ must already be set once BadgeTest is
    // constructed.
    std::shared_ptr<SVDBPool> pool_ = SVDBPool::create(scheduler_);
};

TEST_F(SVDBPoolTest, TheVolumeKindDecidesWhereTheDatabaseLies) {
    struct Case {
        const char* type;
        const char* mountPoint;
        const char* expected;
    };
    // ext4 and hfsplus keep the database in a .stovari folder, vfat and exfat directly in the
    // volume root. The table lists "/media/u/X" while the question has a trailing slash, so both
    // spellings must meet.
    const Case cases[] = {
        {"ext4", "/", "/.stovari/Stovari-Account-A.db"},
        {"ext4", "/media/u/X/", "/media/u/X/.stovari/Stovari-Account-A.db"},
        {"hfsplus", "/media/u/X/", "/media/u/X/.stovari/Stovari-Account-A.db"},
        {"vfat", "/media/u/X/", "/media/u/X/Stovari-Account-A.db"},
        {"exfat", "/media/u/X/", "/media/u/X/Stovari-Account-A.db"},
    };
    for (const auto& c : cases) {
        table_->listed = {testsupport::ListedMountTable::volume(1, "/", "ext4"),
                          testsupport::ListedMountTable::volume(2, "/media/u/X", c.type)};
        // A new pool for each case carries nothing over from the previous mount table.
        auto pool = SVDBPool::create(scheduler_);
        pool->setAccountId("A");
        EXPECT_EQ(pool->dbPathForMountPoint(c.mountPoint), c.expected) << c.type;
    }
    // An unknown volume keeps it in the folder; without an account there is no database.
    table_->listed.clear();
    pool_->setAccountId("A");
    EXPECT_EQ(pool_->dbPathForMountPoint("/elsewhere/"),
              "/elsewhere/.stovari/Stovari-Account-A.db");
    // Taking the account away again must give no value, not a file name with an empty account in
    // it.
    pool_->setAccountId(std::nullopt);
    EXPECT_EQ(pool_->dbPathForMountPoint("/elsewhere/"), std::nullopt);
}

TEST_F(SVDBPoolTest, APathBelongsToTheDeepestVolumeHoldingIt) {
    auto outer = volume("outer");
    auto inner = std::make_unique<badgetest::FixtureVolume>(outer->mountPoint() + "/inner");
    table_->listed.push_back(inner->volume(7));
    // The twin is never put into the mount table, so it is just a folder of the outer volume.
    badgetest::FixtureVolume twin(outer->mountPoint() +
                                  "/inner2");  // a name that only starts alike
    std::ofstream(inner->mountPoint() + "/file.txt") << "x";

    EXPECT_EQ(pool_->mountPointForPath(inner->mountPoint() + "/file.txt"),
              inner->mountPoint() + "/");
    // The mount point itself, asked for without a slash, belongs to its own volume and not to the
    // outer one; the answer ends in a slash either way.
    EXPECT_EQ(pool_->mountPointForPath(inner->mountPoint()), inner->mountPoint() + "/");
    // "/inner2" begins with the text "/inner", so comparing plain prefixes would wrongly pick the
    // inner volume.
    EXPECT_EQ(pool_->mountPointForPath(twin.mountPoint()), outer->mountPoint() + "/");
    EXPECT_EQ(pool_->mountPointForPath("/nowhere/at/all"), std::nullopt);
}

TEST_F(SVDBPoolTest, AReaderIsMadeOnlyForAnExistingDatabaseOfTheAccount) {
    auto data = volume("data");
    data->createDatabase();
    data->addFolder("/Docs");

    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint() + "/Docs"), nullptr);  // no account
    // The account id is part of the database's file name, so another account leads to a file that
    // does not exist here.
    pool_->setAccountId("someone-else");
    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint() + "/Docs"), nullptr);
    pool_->setAccountId(kAccount);
    auto reader = pool_->accessorWithPath(data->mountPoint() + "/Docs");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint()), reader);  // one per database

    // Deleting the database drops its reader at the next request.
    std::filesystem::remove(data->dbPath());
    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint()), nullptr);
    // Order matters: the request above notices the missing file and drops the reader, and this one
    // shows that the pool no longer holds it.
    EXPECT_EQ(pool_->existingAccessorWithPath(data->mountPoint()), nullptr);
}

TEST_F(SVDBPoolTest, ADatabaseIsReadWithoutBeingChangedOrMade) {
    auto data = volume("data");
    data->createDatabase();
    data->addFile("/a.txt", true);
    pool_->setAccountId(kAccount);
    // Taken after the rows are written and before the first read, so a later difference can only
    // come from reading.
    struct stat before {};
    ASSERT_EQ(stat(data->dbPath().c_str(), &before), 0);

    auto reader = pool_->accessorWithPath(data->mountPoint());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->fileWithPath(data->mountPoint() + "/a.txt"));
    // A read-only connection cannot write, whatever a statement asks.
    auto statement = std::make_unique<SQLiteDatabase>(data->dbPath());
    ASSERT_TRUE(statement->open(nullptr, SQLiteDatabase::OpenMode::ReadOnly));
    SQLiteError error;
    // SQLite prepares a DELETE on a read-only connection without complaint; the refusal comes when
    // it is executed.
    auto update = statement->prepareStatement("DELETE FROM file", &error);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->executeUpdate(&error));
    EXPECT_EQ(error.primaryCode(), 8);  // SQLITE_READONLY
    update->close();

    struct stat after {};
    ASSERT_EQ(stat(data->dbPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    // Nanoseconds are compared too, because a write within the same second would leave tv_sec
    // equal.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_size, after.st_size);

    // A database that is not there is not made.
    auto empty = volume("empty");
    EXPECT_EQ(pool_->accessorWithPath(empty->mountPoint()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(empty->dbPath()));
}

TEST_F(SVDBPoolTest, ADatabaseOthersCouldChangeIsNotRead) {
    auto data = volume("data");
    data->createDatabase();
    pool_->setAccountId(kAccount);
    // 0666 lets group and others write to the file, 0600 only its owner.
    ASSERT_EQ(chmod(data->dbPath().c_str(), 0666), 0);
    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint()), nullptr);
    ASSERT_EQ(chmod(data->dbPath().c_str(), 0600), 0);
    // SQLite looks for a rollback journal under this name beside the database, so a symbolic link
    // there is refused even though the database's own mode is right again.
    std::filesystem::create_symlink(data->dbPath(), data->dbPath() + "-journal");
    EXPECT_EQ(pool_->accessorWithPath(data->mountPoint()), nullptr);
    std::filesystem::remove(data->dbPath() + "-journal");
    // The same pool now gives a reader, so earlier refusals are not remembered.
    EXPECT_NE(pool_->accessorWithPath(data->mountPoint()), nullptr);
}

TEST_F(SVDBPoolTest, RowsAreFoundByPathFromTheVolumeRoot) {
    auto data = volume("data");
    data->createDatabase();
    data->addFolder("/Docs");
    data->addFolder("/Docs/Sub");
    data->addFile("/Docs/Sub/a.txt", true);
    data->addFile("/b.txt", false);
    data->addFolder("/Other");
    data->addFile("/Other/Sub", false);  // the same name as a folder elsewhere
    pool_->setAccountId(kAccount);
    auto reader = pool_->accessorWithPath(data->mountPoint());
    ASSERT_NE(reader, nullptr);
    const std::string mp = data->mountPoint();

    auto root = reader->fileWithPath(mp);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->file_id, badgetest::kRootID);
    // filePath counts from the volume root and leaves the mount point out.
    EXPECT_EQ(root->filePath, "/");
    EXPECT_EQ(reader->fileWithPath(mp + "/")->file_id, badgetest::kRootID);

    auto file = reader->fileWithPath(mp + "/Docs/Sub/a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name_short, "a.txt");
    EXPECT_TRUE(file->synchronized);
    EXPECT_FALSE(file->is_folder);
    EXPECT_EQ(file->filePath, "/Docs/Sub/a.txt");
    EXPECT_FALSE(reader->fileWithPath(mp + "/b.txt")->synchronized);
    EXPECT_TRUE(reader->folderWithPath(mp + "/Docs")->is_folder);

    // A middle folder without a row gives nothing, though its name has a row elsewhere.
    EXPECT_FALSE(reader->fileWithPath(mp + "/Missing/Sub"));
    // a.txt has a row, but under /Docs/Sub; matching by name without checking the parent would
    // find it here.
    EXPECT_FALSE(reader->fileWithPath(mp + "/Docs/a.txt"));

    auto children = reader->filesWithParentID(root->file_id);
    ASSERT_TRUE(children);
    // Docs, b.txt and Other: only direct children count, not Sub or a.txt further down.
    EXPECT_EQ(children->size(), 3u);
    // An unknown parent gives an empty list, whereas a failed query gives no value at all.
    EXPECT_TRUE(reader->filesWithParentID("no-such-id")->empty());
}

TEST_F(SVDBPoolTest, RulesAreReadUnderTheMountPointAndRefreshedEveryTwoSeconds) {
    auto data = volume("data");
    data->createDatabase();
    // The second argument is the exclude flag: false puts the rule among notExcludedNodes, true
    // among excludedNodes.
    data->addRule("/Docs", false);
    data->addRule("/Docs/Tmp", true);
    pool_->setAccountId(kAccount);
    auto reader = pool_->accessorWithPath(data->mountPoint());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->notExcludedNodes()->size(), 1u);
    // The rule is stored as "/Docs"; the reader puts the mount point in front.
    EXPECT_EQ(reader->notExcludedNodes()->front().root_folder, data->mountPoint() + "/Docs");
    ASSERT_EQ(reader->excludedNodes()->size(), 1u);
    EXPECT_EQ(reader->excludedNodes()->front().root_folder, data->mountPoint() + "/Docs/Tmp");
    EXPECT_TRUE(reader->excludedNodes()->front().exclude);

    data->addRule("/Music", false);
    auto before = reader->notExcludedNodes();
    // 1900 ms is still short of the refresh, and the next 100 ms complete the 2000.
    scheduler_->advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(reader->notExcludedNodes()->size(), 1u);
    scheduler_->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(reader->notExcludedNodes()->size(), 2u);
    EXPECT_EQ(before->size(), 1u);  // an array handed out is never changed
}

TEST_F(SVDBPoolTest, AFailingRuleQueryDropsEveryReader) {
    auto first = volume("first");
    auto second = volume("second");
    first->createDatabase();
    second->createDatabase();
    pool_->setAccountId(kAccount);
    auto bad = pool_->accessorWithPath(first->mountPoint());
    auto good = pool_->accessorWithPath(second->mountPoint());
    ASSERT_TRUE(bad && good);

    // Only the first database is broken, and the pool finds out when the rule refresh comes due
    // after two seconds.
    first->run("DROP TABLE fscr");
    scheduler_->advance(std::chrono::seconds(2));
    EXPECT_EQ(pool_->existingAccessorWithPath(first->mountPoint()), nullptr);
    EXPECT_EQ(pool_->existingAccessorWithPath(second->mountPoint()), nullptr);
    // The test still holds both old readers, so their refreshes must have been stopped, not merely
    // have ended with the objects.
    EXPECT_TRUE(scheduler_->pending().empty());  // stopped readers refresh no more
    // The next request makes new readers; the broken database gets none.
    EXPECT_NE(pool_->accessorWithPath(second->mountPoint()), good);
    EXPECT_EQ(pool_->accessorWithPath(first->mountPoint()), nullptr);
}

TEST_F(SVDBPoolTest, AFailingLookupDropsEveryReader) {
    auto data = volume("data");
    data->createDatabase();
    pool_->setAccountId(kAccount);
    auto reader = pool_->accessorWithPath(data->mountPoint());
    ASSERT_NE(reader, nullptr);
    data->run("DROP TABLE eventjournal");
    data->run("DROP TABLE file");
    // The lookup gives no value, just as for a path without a row; what tells a failure apart is
    // that the pool lets its readers go.
    EXPECT_FALSE(reader->fileWithPath(data->mountPoint() + "/x"));
    // The dropped reader can still be called and again gives no value rather than an empty list.
    EXPECT_FALSE(reader->filesWithParentID(badgetest::kRootID));
    EXPECT_EQ(pool_->existingAccessorWithPath(data->mountPoint()), nullptr);
}

TEST_F(SVDBPoolTest, AnUnmountBlocksThatVolumesDatabaseForFiveSeconds) {
    auto leaving = volume("leaving");
    auto staying = volume("staying");
    leaving->createDatabase();
    staying->createDatabase();
    pool_->setAccountId(kAccount);
    ASSERT_TRUE(pool_->accessorWithPath(leaving->mountPoint()));
    auto old = pool_->accessorWithPath(staying->mountPoint());

    EXPECT_TRUE(pool_->diskShouldBeUnmounted(leaving->mountPoint()));
    // The unmount drops the reader of the staying volume too, but only the leaving one is blocked,
    // so a new reader is made for the former at once.
    EXPECT_EQ(pool_->existingAccessorWithPath(staying->mountPoint()), nullptr);
    auto fresh = pool_->accessorWithPath(staying->mountPoint());
    EXPECT_TRUE(fresh && fresh != old);
    EXPECT_EQ(pool_->accessorWithPath(leaving->mountPoint()), nullptr);
    scheduler_->advance(std::chrono::milliseconds(4900));
    // Asking during the block does not prolong it: this request at 4900 ms is refused, and the one
    // at 5000 ms succeeds.
    EXPECT_EQ(pool_->accessorWithPath(leaving->mountPoint()), nullptr);
    scheduler_->advance(std::chrono::milliseconds(100));
    EXPECT_NE(pool_->accessorWithPath(leaving->mountPoint()), nullptr);

    // A volume without a reader is not blocked.
    auto other = volume("other");
    other->createDatabase();
    // The answer is true here as well, although there was no reader to drop.
    EXPECT_TRUE(pool_->diskShouldBeUnmounted(other->mountPoint()));
    EXPECT_NE(pool_->accessorWithPath(other->mountPoint()), nullptr);
}

}  // namespace
