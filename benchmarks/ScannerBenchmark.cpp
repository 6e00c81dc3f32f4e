// The progressive scanner: from a freshly applied folder tree to the last of 1,000 folders
// scanned (100,000 files, each given its row and its "Scanned" journal row), beside a plain
// program writing the same rows on the same connection settings (the floor, with the goal), and
// `find` listing the sizes and dates of the same tree (for scale only: it writes no rows), in
// the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/STVDeviceConfigurator.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/watch/STVFileWatcher.h"
#include "agent/watch/STVProgressiveDirectoryScanner.h"
#include "common/DBFormat.h"
#include "common/STVFileTools.h"
#include "platform/ManualScheduler.h"

#include "BenchmarkFigures.h"
#include "PlainStatement.h"
#include "RunProgram.h"
#include "ScratchFolder.h"
#include "common/VolumePath.h"

namespace {

constexpr int kTopFolders = 10;
constexpr int kFoldersEach = 100;
constexpr int kFilesEach = 100;
constexpr int kFiles = kTopFolders * kFoldersEach * kFilesEach;
// The baseline that only reads the tree: context for the figures, never their floor.
constexpr const char* kFind = "find over the same tree, writing no rows";

std::shared_ptr<STVFolderTree> node(const std::string& path, int32_t type, bool selected,
                                    std::vector<STVFolderTree::Node> children = {}) {
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(path);
    tree->setType(type);
    tree->setSelected(selected);
    tree->setSelectedFolders(children);
    return tree;
}

// The volume with its tree, made once for every benchmark of this file.
const ScratchFolder& volume() {
    static ScratchFolder scratch;
    static bool made = [] {
        std::filesystem::create_directories(scratch.file(".stovari"));
        for (int t = 0; t < kTopFolders; ++t) {
            for (int f = 0; f < kFoldersEach; ++f) {
                const auto folder =
                    scratch.file("tree/t" + std::to_string(t) + "/f" + std::to_string(f));
                std::filesystem::create_directories(folder);
                for (int i = 0; i < kFilesEach; ++i) {
                    std::ofstream(folder + "/file" + std::to_string(i)) << i;
                }
            }
        }
        return true;
    }();
    (void)made;
    return scratch;
}

// A fresh device database of the volume with the tree's folder selected, made by the agent's
// connection (so with its tables, indexes and settings).
std::unique_ptr<STVDeviceDatabaseConnection> configuredDatabase(STVDeviceEntry& device) {
    const auto& scratch = volume();
    const std::string database = scratch.file(".stovari/Stovari-Account-BENCH.db");
    std::filesystem::remove(database);
    std::filesystem::remove(database + "-journal");
    auto connection = STVDeviceDatabaseConnection::create(database, nullptr);
    device.setDeviceId("DEVICE");
    device.setAccountId("BENCH");
    device.setMountPoint(scratch.path());
    connection->deviceHandler()->updateDeviceEntry(device);
    STVDeviceConfigurator configurator;
    configurator.setDatabaseConnection(connection.get());
    configurator.setDeviceEntry(device);
    configurator.updateFolderTreeInRunLoop(
        node(scratch.path(), 2, false, {node(scratch.file("tree"), 0, true)}));
    return connection;
}

bool everyFileJournalled(STVDeviceDatabaseConnection& connection) {
    return connection.eventJournalHandler()->eventCount() == kFiles &&
           connection.fileHandler()->fileCount() == kFiles;
}

// A fresh configured device and its file watcher, whose scanner runs on a clock of its own.
struct ScannedDevice {
    ScannedDevice() {
        generator.setDataBaseConnection(connection.get());
        watcher->setEventGenerator(&generator);
        watcher->scanner().setScheduler(clock);
    }
    // Every folder that is due, in passes until none is.
    void scan() {
        watcher->scanner().activate();
        clock->advance(std::chrono::seconds(0));
    }

    STVDeviceEntry device;
    std::unique_ptr<STVDeviceDatabaseConnection> connection = configuredDatabase(device);
    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
    STVFileEventGenerator generator;
    std::unique_ptr<STVFileWatcher> watcher = STVFileWatcher::create(connection.get(), {10, 7});
};

void BM_ProgressiveScan(benchmark::State& state) {
    int64_t journalRows = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanned = std::make_unique<ScannedDevice>();
        auto& connection = scanned->connection;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        scanned->scan();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        journalRows += connection->eventJournalHandler()->eventCount();
        const bool complete = everyFileJournalled(*connection);
        scanned.reset();
        state.ResumeTiming();
        if (!complete) return state.SkipWithError("not every file was journalled");
    }
    state.counters["journal_rows_per_s"] = static_cast<double>(journalRows) / seconds;
    // The plain program is the floor: the least these rows take with this schema. `find` is
    // shown beside it for scale, with no goal: it writes no rows, and the floor itself takes
    // 10 to 15 times as long as `find`.
    figures::timeAgainst(state,
                         {{"progressive scan of 100,000 files in 1,000 folders",
                           "the same rows by a plain program", "<= 1.3"},
                          {"progressive scan of 100,000 files in 1,000 folders", kFind, ""}});
}

// The hourly comparison of every folder with its rows where nothing changed: what the file
// watcher does once an hour while a device runs (writes through a mapping raise no file event).
// Its share of a core is its time over an hour.
void BM_ComparisonOfAnUnchangedTree(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanned = std::make_unique<ScannedDevice>();
        auto& connection = scanned->connection;
        scanned->scan();
        const auto journalled = connection->eventJournalHandler()->eventCount();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        connection->fileHandler()->resetScannedStatusForAllFiles();
        scanned->watcher->scanner().handleUpdateOfFolderTree();
        scanned->clock->advance(std::chrono::seconds(0));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        const bool nothingNew = connection->eventJournalHandler()->eventCount() == journalled;
        scanned.reset();
        state.ResumeTiming();
        if (!nothingNew) return state.SkipWithError("an unchanged file was journalled again");
    }
    state.counters["hourly_share_of_a_core_percent"] =
        seconds / static_cast<double>(state.iterations()) / 3600.0 * 100.0;
    figures::timeAgainst(state, "hourly comparison of 100,000 unchanged files in 1,000 folders",
                         kFind);
}

// What a scan cannot do without, written plainly: each folder listed (its entries and their
// facts), a row for every entry with a new random id, a "Scanned" journal row for every file,
// the folder's scan date, with the same statements on the same connection settings (the page
// cache the scanner's connection has while it scans included), and a durable commit whenever a
// pass would end (5,000 rows or 100 folders).
class PlainScan {
  public:
    explicit PlainScan(STVDeviceDatabaseConnection& connection)
        : insertRow_(handleOf(connection), kPlainFileInsert),
          insertJournalRow_(handleOf(connection), kPlainJournalInsert),
          stampFolder_(handleOf(connection), "UPDATE file SET scanned = ? WHERE file_id = ?") {}

    void run(const std::string& mountPoint, const std::string& rootID, const std::string& root) {
        std::deque<std::pair<std::string, std::string>> folders{{rootID, root}};
        insertRow_.exec("BEGIN IMMEDIATE");
        while (!folders.empty()) {
            const auto [id, path] = std::move(folders.front());
            folders.pop_front();
            listFolder(mountPoint, id, path, folders);
            const std::string now = DBFormat::dbFormat(FileDate::now());
            stampFolder_.text(1, now);
            stampFolder_.text(2, id);
            stampFolder_.run();
            if (rowsInPass_ >= 5000 || ++foldersInPass_ == 100) {
                insertRow_.exec("COMMIT");
                insertRow_.exec("BEGIN IMMEDIATE");
                rowsInPass_ = foldersInPass_ = 0;
            }
        }
        insertRow_.exec("COMMIT");
    }

  private:
    void listFolder(const std::string& mountPoint, const std::string& folderID,
                    const std::string& path,
                    std::deque<std::pair<std::string, std::string>>& folders) {
        DIR* listing = opendir((mountPoint + path).c_str());
        if (!listing) return;
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            struct stat facts {};
            if (name == "." || name == ".." ||
                fstatat(dirfd(listing), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const bool folder = S_ISDIR(facts.st_mode);
            const std::string id = STVFileTools::getUUID();
            const std::string modified = DBFormat::dbFormat(FileDate::of(facts.st_mtim));
            insertNewFileRow(insertRow_, id, folderID, "DEVICE", folder, name, modified,
                             facts.st_size,
                             FileDate::nanosecondsSince1970(FileDate::of(facts.st_ctim)),
                             static_cast<sqlite3_int64>(facts.st_ino));
            ++rowsInPass_;
            const std::string filePath = path + "/" + name;
            if (folder) {
                folders.emplace_back(id, filePath);
                continue;
            }
            const std::string journalID = STVFileTools::getUUID();
            const std::string now = DBFormat::dbFormat(FileDate::now());
            insertJournalRow(insertJournalRow_, journalID, kEventTypeScanned, now, id, filePath);
        }
        closedir(listing);
    }

    PlainStatement insertRow_;
    PlainStatement insertJournalRow_;
    PlainStatement stampFolder_;
    std::size_t rowsInPass_ = 0;
    int foldersInPass_ = 0;
};

void BM_PlainScan(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        STVDeviceEntry device;
        auto connection = configuredDatabase(device);
        const auto tree = connection->fileHandler()->fileWithPath(*VolumePath::parse("/tree"));
        if (!tree || !tree->file_id()) return state.SkipWithError("no row for the tree");
        // The page cache the scanner's connection has while it scans.
        connection->databaseHandler()->setPageCacheKiB(
            STVProgressiveDirectoryScanner::kScanningPageCacheKiB);
        state.ResumeTiming();

        PlainScan(*connection).run(volume().path(), *tree->file_id(), "/tree");

        state.PauseTiming();
        const bool complete = everyFileJournalled(*connection);
        state.ResumeTiming();
        if (!complete) return state.SkipWithError("not every file was journalled");
    }
    figures::baseline(state, "the same rows by a plain program");
}

void BM_FindOverTheTree(benchmark::State& state) {
    const auto& scratch = volume();
    for (auto _ : state) {
        runProgram(
            {"sh", "-c", "find '" + scratch.file("tree") + "' -printf '%s %T@\\n' >/dev/null"});
    }
    figures::baseline(state, kFind);
}

}  // namespace

BENCHMARK(BM_FindOverTheTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ProgressiveScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ComparisonOfAnUnchangedTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
