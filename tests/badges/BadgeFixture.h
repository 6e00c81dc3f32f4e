#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "badges/IItemView.h"
#include "badges/SVFinderTools.h"
#include "common/DBFormat.h"
#include "common/database/SQLiteDatabase.h"
#include "common/database/SQLiteStatement.h"
#include "platform/ManualScheduler.h"
#include "support/ListedMountTable.h"

namespace badgetest {

inline constexpr const char* kAccount = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kRootID = "00000000-0000-0000-0000-000000000000";

// An item the file manager shows; counts how often it was asked to draw again.
class CountingView : public IItemView {
  public:
    void setNeedsDisplay() override { ++redraws; }
    std::atomic<int> redraws{0};
};

// The file manager's main thread, run by hand.
class ManualMainQueue {
  public:
    SVFinderTools::MainQueue queue() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        };
    }
    void runAll() {
        // The batch is swapped out under the lock and run after it is released. An item that
        // queues more work takes the same mutex, which would deadlock if it were still held here;
        // what it adds waits for the next runAll.
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(work_);
        }
        for (auto& item : work) item();
    }

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> work_;
};

// A volume in the sandbox: a real folder that the mount table lists, with a device database
// made by the agent's own code where the agent keeps it, and rows and items added side by side.
class FixtureVolume {
  public:
    FixtureVolume(std::string mountPoint, std::string type = "ext4")
        : mountPoint_(std::move(mountPoint)), type_(std::move(type)) {
        std::filesystem::create_directories(mountPoint_);
    }

    const std::string& mountPoint() const { return mountPoint_; }
    platform::Volume volume(std::int64_t id) const {
        return testsupport::ListedMountTable::volume(id, mountPoint_, type_);
    }
    // The path follows from the volume type: vfat keeps the database at the mount point itself,
    // other types in the .stovari folder. A volume at /t/data of type ext4 gives
    // /t/data/.stovari/Stovari-Account-<account>.db.
    std::string dbPath(const std::string& account = kAccount) const {
        const bool folder = type_ != "vfat";
        return mountPoint_ + (folder ? "/.stovari/" : "/") + "Stovari-Account-" + account + ".db";
    }

    void createDatabase() {
        std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
        ASSERT_TRUE(STVDeviceDatabaseConnection::create(dbPath(), nullptr));
        // The file was just made by the agent's code, so it is opened as existing only: a wrong
        // path fails here instead of yielding an empty database.
        database_ = std::make_unique<SQLiteDatabase>(dbPath());
        ASSERT_TRUE(database_->open(nullptr, SQLiteDatabase::OpenMode::ExistingOnly));
        // The root row has a null parent and no name. Its id must be in the map before the first
        // add, which looks up "/" as the parent of top-level items.
        insertFile(kRootID, std::monostate{}, true, "", std::nullopt);
        ids_["/"] = kRootID;
    }

    // A folder row and the folder on disk; the path is relative to the mount point ("/a/b").
    void addFolder(const std::string& path) { add(path, true, std::nullopt); }
    // A file counts as backed up through its synchronized date; without one the column is null.
    void addFile(const std::string& path, bool synchronized) {
        add(path, false,
            synchronized
                ? std::optional<SQLiteDate>(SQLiteDate(std::chrono::seconds(1'700'000'000)))
                : std::nullopt);
    }
    // Throws std::out_of_range for a path that was not added through this object.
    const std::string& idOf(const std::string& path) const { return ids_.at(path); }
    // An item on disk that the database does not know.
    void addUnknownFile(const std::string& path) const { std::ofstream(mountPoint_ + path) << "x"; }
    // Changes the row alone; the file on disk stays as it is. The date is the one addFile gives a
    // synchronized file.
    void setSynchronized(const std::string& path) {
        run("UPDATE file SET synchronized = ? WHERE file_id = ?",
            {DBFormat::dbFormat(SQLiteDate(std::chrono::seconds(1'700'000'000))), ids_.at(path)});
    }
    // The root folder is written as given, relative to the mount point like the paths above. The
    // column name order is a keyword in SQL, hence the brackets.
    void addRule(const std::string& rootFolder, bool exclude) {
        run("INSERT INTO fscr (fscr_id, is_fcr, is_system, root_folder, path_filter, [order], "
            "exclude, fc) VALUES (?, 0, 0, ?, '*', 0, ?, '')",
            {"rule-" + std::to_string(++rules_), rootFolder, static_cast<long long>(exclude)});
    }
    void run(const std::string& sql, const std::vector<SQLiteValue>& values = {}) {
        auto statement = database_->prepareStatement(sql);
        ASSERT_TRUE(statement) << sql;
        ASSERT_TRUE(statement->bindParameters(values));
        ASSERT_TRUE(statement->executeUpdate()) << sql;
        statement->close();
    }

  private:
    // Splits the path at its last slash: "/Docs/a.txt" gives parent "/Docs" and name "a.txt",
    // while "/Docs" has its slash at 0 and gets "/" as parent. The parent must already be in the
    // map, or at() throws.
    void add(const std::string& path, bool folder, std::optional<SQLiteDate> synchronized) {
        const auto slash = path.rfind('/');
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        // With only the root known the map holds one entry, so the first item becomes id-1. Add a
        // path once: a repeat does not grow the map, and the next id would be a duplicate.
        const std::string id = "id-" + std::to_string(ids_.size());
        insertFile(id, ids_.at(parent), folder, name, synchronized);
        ids_[path] = id;
        if (folder)
            std::filesystem::create_directories(mountPoint_ + path);
        else
            std::ofstream(mountPoint_ + path) << "x";
    }
    // An empty name, as the root has, is stored as null in both name columns. The fixed modify
    // date lies before the synchronized date used above, so a synchronized file does not look
    // changed since.
    void insertFile(const std::string& id, SQLiteValue parent, bool folder, const std::string& name,
                    std::optional<SQLiteDate> synchronized) {
        run("INSERT INTO file (file_id, parent_id, device_id, is_folder, name_short, name_long, "
            "synchronized, modify_date, size) VALUES (?, ?, 'DEVICE-1', ?, ?, ?, ?, ?, 0)",
            {id, parent, static_cast<long long>(folder),
             name.empty() ? SQLiteValue() : SQLiteValue(name),
             name.empty() ? SQLiteValue() : SQLiteValue(name),
             synchronized ? SQLiteValue(DBFormat::dbFormat(*synchronized)) : SQLiteValue(),
             DBFormat::dbFormat(SQLiteDate(std::chrono::seconds(1'000'000'000)))});
    }

    std::string mountPoint_;
    std::string type_;
    std::unique_ptr<SQLiteDatabase> database_;
    std::map<std::string, std::string> ids_;
    int rules_ = 0;
};

// A sandbox whose mount table lists the test's volumes, with time in the test's hands.
class BadgeTest : public testing_support::SandboxTest {
  protected:
    BadgeTest() : mounts_(table_) {}

    // The volume is listed as soon as it is made, with ids counting from 1 in order of creation.
    // The table keeps its own entry, which stays listed when the returned object goes.
    std::unique_ptr<FixtureVolume> volume(const std::string& name,
                                          const std::string& type = "ext4") {
        auto made = std::make_unique<FixtureVolume>(tmp() + "/" + name, type);
        table_->listed.push_back(
            made->volume(static_cast<std::int64_t>(table_->listed.size() + 1)));
        return made;
    }

    std::shared_ptr<platform::ManualScheduler> scheduler_ =
        std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<testsupport::ListedMountTable> table_ =
        std::make_shared<testsupport::ListedMountTable>();

  private:
    // Declared after table_ because members are built in order of declaration and this one takes
    // the table; it is also destroyed first.
    testsupport::ScopedMountTable mounts_;
};

}  // namespace badgetest
