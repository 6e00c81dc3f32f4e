/*
 * Checks how the one device row is written, replaced and read back on a real database file. An
 * update replaces the row as a whole, and one that the database refuses has to leave the earlier
 * row in place. The tests write through the handler and read back either through it or with the
 * sqlite3 tool, which runs as another process and so sees only what was committed.
 */
#include "agent/database/STVDBDeviceTableHandler.h"

#include <sqlite3.h>

#include "DatabaseTestSupport.h"
#include "TestEnvironment.h"
#include "agent/database/STVDeviceDatabaseConnection.h"

namespace {

using database_testing::sqlite3;

// Fills the three fields these tests always give; the two courier fields and the two dates stay
// unset.
STVDeviceEntry entry(const std::string& id, const std::string& mountPoint) {
    STVDeviceEntry e;
    e.setDeviceId(id);
    e.setAccountId("ACCOUNT");
    e.setMountPoint(mountPoint);
    return e;
}

// Unlike DeviceDatabaseTest, this fixture stores no device row, so each test starts with an empty
// table.
class STVDBDeviceTableHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        connection_ = STVDeviceDatabaseConnection::create(path_, nullptr);
        ASSERT_TRUE(connection_);
        handler_ = connection_->deviceHandler();
    }
    std::vector<std::string> rows() {
        return sqlite3(path_, "SELECT device_id, mount_point FROM device");
    }

    // The order of these members matters: path_ is built from folder_, and as members are
    // destroyed in reverse, the connection closes before the folder goes.
    testing_support::TemporaryFolder folder_;
    std::string path_ = folder_ / "Stovari-Account-ACCOUNT.db";
    std::unique_ptr<STVDeviceDatabaseConnection> connection_;
    STVDBDeviceTableHandler* handler_ = nullptr;
};

TEST_F(STVDBDeviceTableHandlerTest, AnEmptyTableHasNoEntry) {
    EXPECT_FALSE(handler_->getDeviceEntry());
}

TEST_F(STVDBDeviceTableHandlerTest, AllSevenFieldsReadBackAsWritten) {
    STVDeviceEntry written = entry("D1", "/media/u/Data");
    written.setCourierDriveId("C1");
    written.setCourierDroveState("ready");
    // The date ends in .500001 seconds, so storing it in milliseconds would lose the last
    // microsecond and fail the comparison below.
    written.setFscrLastUpdate(SQLiteDate(std::chrono::microseconds(1'367'403'630'500'001)));
    written.setReconcileLastCompleted(SQLiteDate(std::chrono::seconds(86'400)));
    handler_->updateDeviceEntry(written);

    auto read = handler_->getDeviceEntry();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->deviceId(), "D1");
    EXPECT_EQ(read->accountId(), "ACCOUNT");
    EXPECT_EQ(read->mountPoint(), "/media/u/Data");
    EXPECT_EQ(read->courierDriveId(), "C1");
    EXPECT_EQ(read->courierDroveState(), "ready");
    EXPECT_EQ(read->fscrLastUpdate(), written.fscrLastUpdate());
    EXPECT_EQ(read->reconcileLastCompleted(), written.reconcileLastCompleted());
}

TEST_F(STVDBDeviceTableHandlerTest, MissingFieldsAreStoredAsNull) {
    handler_->updateDeviceEntry(entry("D1", "/m"));
    // The tool prints NULL and an empty string alike, so the query asks for the type of each
    // column.
    EXPECT_EQ(sqlite3(path_,
                      "SELECT typeof(courier_drive_id), typeof(courier_drive_state), "
                      "typeof(fscr_last_update), typeof(reconcile_last_completed) FROM device"),
              std::vector<std::string>{"null|null|null|null"});
    auto read = handler_->getDeviceEntry();
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->courierDriveId());
    EXPECT_FALSE(read->fscrLastUpdate());
}

TEST_F(STVDBDeviceTableHandlerTest, AValueFromOutsideIsNeverSql) {
    // The quote and bracket would end the value inside an INSERT, and the rest would drop the file
    // table. The text has to come back unchanged and the table has to be there still.
    handler_->updateDeviceEntry(entry("D1", "/media/it's'); DROP TABLE file; --"));
    EXPECT_EQ(handler_->getDeviceEntry()->mountPoint(), "/media/it's'); DROP TABLE file; --");
    EXPECT_TRUE(connection_->databaseHandler()->tableExists("file"));
}

// The table holds one row before and after every rewrite, whether the rewrite can happen or not.
TEST_F(STVDBDeviceTableHandlerTest, ARewriteReplacesTheRowOrLeavesIt) {
    handler_->updateDeviceEntry(entry("D1", "/old"));
    handler_->updateDeviceEntry(entry("D2", "/new"));
    // The second update has another id, yet D1 is gone: the row is replaced whatever its id, not
    // added beside the old one.
    EXPECT_EQ(rows(), std::vector<std::string>{"D2|/new"});

    // Once file rows refer to the device, its row cannot be deleted: the rewrite is undone as a
    // whole, with the same id as with another.
    ASSERT_TRUE(connection_->databaseHandler()->executeUpdate(
        "INSERT INTO file (file_id, device_id, is_folder, modify_date, size) VALUES "
        "('00000000-0000-0000-0000-000000000000', 'D2', 1, '2013-05-01 10:20:30.0000000', 0)"));
    // Only the mount point differs here, but the row is still deleted first, which the file row's
    // reference to D2 forbids.
    handler_->updateDeviceEntry(entry("D2", "/newer"));
    EXPECT_EQ(rows(), std::vector<std::string>{"D2|/new"});
    handler_->updateDeviceEntry(entry("D3", "/other"));
    EXPECT_EQ(rows(), std::vector<std::string>{"D2|/new"});
    EXPECT_EQ(handler_->getDeviceEntry()->deviceId(), "D2");
    // The connection is left outside any transaction.
    EXPECT_NE(sqlite3_get_autocommit(connection_->databaseHandler()->database()->sqliteHandle()),
              0);
}

TEST_F(STVDBDeviceTableHandlerTest, ARefusedRowNeverLeavesTheTableEmpty) {
    handler_->updateDeviceEntry(entry("D1", "/m"));
    // By the time the insert is refused the old row is already deleted, so D1 is there afterwards
    // only because the delete is rolled back with it.
    handler_->updateDeviceEntry(STVDeviceEntry());  // no id, no account: the insert is refused
    EXPECT_EQ(rows(), std::vector<std::string>{"D1|/m"});
}

}  // namespace
