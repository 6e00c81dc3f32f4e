/*
 * Tests that STVDeviceStatusInfoProvider turns a device database into counters and keeps them
 * current. Rows are written through the fixture's connection or the sqlite3 tool, a refresh
 * follows, and the provider's info and metrics are compared with queries on the same database or
 * with fixed numbers. The refresh comes from updateImplementation(), from
 * updateIfDatabaseChanged(), or, after start(), from the provider's own thread and timer. Tests
 * that start the provider wait for its thread or move a virtual clock, and stop it before they
 * end.
 */
#include "agent/backup/STVDeviceStatusInfoProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "agent/client/STVDeviceMetrics.h"
#include "agent/database/DeviceDatabaseFixture.h"
#include "agent/database/STVEventJournalEntry.h"
#include "platform/ManualScheduler.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

namespace {

using namespace std::chrono_literals;

class DeviceStatusInfoProviderTest : public database_fixture::DeviceDatabaseTest {
  protected:
    // Adds a change row for the file with the retry count a test wants. The path is a slash and
    // the file's name without its folder: c.jpg in Photos is journalled as "/c.jpg".
    void journal(const std::shared_ptr<STVDrivenFile>& file, int retries) {
        STVEventJournalEntry entry;
        entry.setEventType(std::string(kEventTypeChanged));
        entry.setEventDate(now());
        entry.setFileId(file->file_id());
        entry.setPath("/" + file->name_long().value_or(""));
        entry.setRetryCount(retries);
        connection_->eventJournalHandler()->addEventJournalEntry(entry);
    }
    // The sqlite3 tool's answer as a number.
    long long figure(const std::string& sql) { return std::stoll(sqlite3(sql)); }
};

TEST_F(DeviceStatusInfoProviderTest, TheFiguresAreTheDatabasesAggregates) {
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection_.get());
    // Called directly, without start(), so the refresh has been done by the time it returns and no
    // waiting is needed.
    provider->updateImplementation();
    {
        const auto info = provider->deviceCommonInfo();
        const auto metrics = provider->deviceMetrics();
        EXPECT_EQ(info.fileCount() + info.fileSize() + info.deletedCount(), 0);
        EXPECT_FALSE(info.hasUnscannedFolders());
        EXPECT_EQ(metrics->scan_time, 0);
        EXPECT_EQ(metrics->error_count, 0u);
    }

    auto root = addRoot();
    auto folder = add(root, "Photos", true);
    auto uploaded = add(folder, "a.jpg", false, 1000);
    add(folder, "b.jpg", false, 20);
    auto failing = add(folder, "c.jpg", false, 300);
    auto retried = add(folder, "d.jpg", false, 4000);
    auto gone = add(folder, "e.jpg", false, 50000);
    // Marks a.jpg as backed up. Of the live files that leaves b, c and d remaining, 3 files with
    // 20 + 300 + 4000 = 4320 bytes, against 1 completed file with 1000.
    sqlite3("UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000' WHERE file_id = '" +
            *uploaded->file_id() + "'");
    // The row stays in the table but loses its long name, which moves its 50000 bytes from the
    // live figures to the deleted ones.
    files_->markFileAsDeleted(*gone);
    journal(failing, 4);
    journal(retried, 3);
    // Only the root is marked as scanned. Photos stays unscanned for the folder check below, while
    // the root's date gives the scan time something to report.
    files_->updateScannedStatusForDrivenFile(*root);

    provider->updateImplementation();
    const auto info = provider->deviceCommonInfo();
    const auto& metrics = *provider->deviceMetrics();
    const std::string live = "FROM file WHERE is_folder = 0 AND name_long IS NOT NULL";
    EXPECT_EQ(info.remainingCount(),
              figure("SELECT count(*) " + live + " AND synchronized IS NULL"));
    // SQLite's total() answers a floating-point number, 4320.0 here; std::stoll in figure() stops
    // at the point and reads 4320.
    EXPECT_EQ(info.remainingSize(),
              figure("SELECT total(size) " + live + " AND synchronized IS NULL"));
    EXPECT_EQ(info.completedCount(),
              figure("SELECT count(*) " + live + " AND synchronized IS NOT NULL"));
    EXPECT_EQ(info.completedSize(),
              figure("SELECT total(size) " + live + " AND synchronized IS NOT NULL"));
    EXPECT_EQ(info.fileCount(), figure("SELECT count(*) " + live));
    EXPECT_EQ(info.fileSize(), figure("SELECT total(size) " + live));
    EXPECT_EQ(info.deletedCount(), figure("SELECT count(*) FROM file WHERE name_long IS NULL"));
    EXPECT_EQ(info.deletedSize(), figure("SELECT total(size) FROM file WHERE name_long IS NULL"));
    EXPECT_TRUE(info.hasUnscannedFolders());  // Photos
    EXPECT_EQ(metrics.pending_count, static_cast<uint64_t>(info.remainingCount()));
    EXPECT_EQ(metrics.backup_size, static_cast<uint64_t>(info.completedSize()));
    EXPECT_EQ(metrics.deletion_size, 50000u);
    EXPECT_EQ(metrics.eventjournal_count, 2u);
    EXPECT_EQ(metrics.error_count, 1u);  // retried more than three times
    // Only c.jpg, with 4 retries, is over the limit; d.jpg, with exactly 3, adds nothing to the
    // count or the size.
    EXPECT_EQ(metrics.error_size, 300u);
    EXPECT_EQ(metrics.scan_time, figure("SELECT strftime('%s', max(scanned)) FROM file"));
    EXPECT_EQ(metrics.reconcile_time, metrics.scan_time);
    // Readers get copies of the info and the very same metrics between refreshes.
    EXPECT_EQ(provider->deviceMetrics(), provider->deviceMetrics());
}

// A second in which nothing changed recounts nothing; a change through any connection, the
// provider's own included, is counted at the next look.
TEST_F(DeviceStatusInfoProviderTest, OnlyAChangedDatabaseIsCountedAgain) {
    auto root = addRoot();
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection_.get());
    provider->updateImplementation();
    // The cases share one database and run in order, so each remaining count builds on the case
    // before: 0, then 1 for a.txt, still 1, 2 with F2, and 1 again once F2 is synchronized. Moving
    // a case changes the numbers of those after it.
    const struct {
        const char* what;
        std::function<void()> change;
        bool recounted;
        long long remaining;
    } cases[] = {
        {"nothing", [] {}, false, 0},
        {"a row through the provider's connection", [&] { add(root, "a.txt", false, 5); }, true, 1},
        {"nothing again", [] {}, false, 1},
        {"a row through another connection",
         [&] {
             sqlite3(
                 "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, "
                 "name_long, modify_date, size) VALUES ('F2', '" +
                 *root->file_id() + "', '" + database_fixture::kDeviceID +
                 "', 0, 'b', 'b', '2020-01-01', 7)");
         },
         true, 2},
        {"a file backed up through another connection",
         [&] { sqlite3("UPDATE file SET synchronized = '2026-12-01' WHERE file_id = 'F2'"); }, true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = provider->deviceMetrics();
        c.change();
        EXPECT_EQ(provider->updateIfDatabaseChanged(), c.recounted);
        // A recount puts new metrics in place of the old, so getting the same ones back shows that
        // nothing was counted.
        EXPECT_EQ(provider->deviceMetrics() == before, !c.recounted);
        EXPECT_EQ(provider->deviceCommonInfo().remainingCount(), c.remaining);
    }
}

// The same on the provider's own thread: a change made after the start shows without a call.
TEST_F(DeviceStatusInfoProviderTest, ARunningProviderShowsALaterChange) {
    auto root = addRoot();
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection_.get());
    provider->start();
    // Read before the row is inserted, so the 1 awaited below can only come from a refresh made
    // after the start.
    EXPECT_EQ(provider->deviceCommonInfo().remainingCount(), 0);
    sqlite3(
        "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
        "modify_date, size) VALUES ('F1', '" +
        *root->file_id() + "', '" + database_fixture::kDeviceID +
        "', 0, 'a', 'a', '2020-01-01', 7)");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return provider->deviceCommonInfo().remainingCount() == 1; }));
    // Taken before stop(), to have the thread to wait for afterwards. It works on the fixture's
    // connection through a plain pointer, so it must have ended before the fixture is torn down.
    const auto thread = provider->activeThread();
    provider->stop();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
}

// The counters are refreshed a second after the last refresh, not sooner: in virtual time.
TEST_F(DeviceStatusInfoProviderTest, TheCountersAreRefreshedASecondAfterTheLastRefresh) {
    auto root = addRoot();
    auto clock = std::make_shared<platform::ManualScheduler>();
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection_.get());
    provider->setScheduler(clock);
    provider->start();
    // The clock may move only once the timer is armed; time advanced earlier would not count
    // towards its second, and the 999 ms and 1 ms steps below would miss the due moment.
    ASSERT_TRUE(testsupport::eventually([&] { return provider->hasUpdateTimer(); }));
    for (int files = 1; files <= 2; ++files) {
        SCOPED_TRACE(files);
        // The SQL quotes are part of the string, so it can serve as the file's id and both of its
        // names in the statement.
        const std::string name = "'f" + std::to_string(files) + "'";
        sqlite3(
            "INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
            "modify_date, size) VALUES (" +
            name + ", '" + *root->file_id() + "', '" + database_fixture::kDeviceID + "', 0, " +
            name + ", " + name + ", '2020-01-01', 7)");
        // The new row must stay unseen at 999 ms and be counted at 1000 ms. The second round
        // starts exactly at that refresh, so it passes only if the timer was armed again for a
        // full second from there.
        clock->advance(999ms);
        EXPECT_EQ(provider->deviceCommonInfo().remainingCount(), files - 1);
        clock->advance(1ms);
        EXPECT_EQ(provider->deviceCommonInfo().remainingCount(), files);
    }
    provider->stop();
    // Stopping must also take back the timer armed by the last refresh.
    EXPECT_TRUE(clock->pending().empty());
}

TEST(STVDeviceStatusInfoProvider, ScanTimeIsClampedNeverWrapped) {
    using Seconds = std::chrono::seconds;
    EXPECT_EQ(STVDeviceStatusInfoProvider::scanTimeForDate(std::nullopt), 0);
    EXPECT_EQ(STVDeviceStatusInfoProvider::scanTimeForDate(SQLiteDate(Seconds(86400))), 86400);
    // Four billion seconds exceed the 32-bit maximum of 2147483647, so the maximum is expected;
    // wrapping would have given -294967296.
    EXPECT_EQ(STVDeviceStatusInfoProvider::scanTimeForDate(SQLiteDate(Seconds(4'000'000'000LL))),
              std::numeric_limits<int32_t>::max());
}

TEST_F(DeviceStatusInfoProviderTest, AStoppedProviderArmsNoTimer) {
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection_.get());
    provider->start();
    EXPECT_TRUE(testsupport::eventually([&] { return provider->hasUpdateTimer(); }));
    const auto thread = provider->activeThread();
    provider->stop();
    // The timer must be gone as soon as stop() returns, even if the thread is still running.
    EXPECT_FALSE(provider->hasUpdateTimer());
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    // Asked again after the thread has ended, since a refresh still under way during stop() could
    // otherwise have armed a new timer on its way out.
    EXPECT_FALSE(provider->hasUpdateTimer());
}

}  // namespace
