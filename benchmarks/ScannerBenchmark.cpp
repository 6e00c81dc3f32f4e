// The progressive scanner: from a freshly applied folder tree to the last of its folders scanned
// (100,000 files in 1,000 folders, and 300,000 in 3,000, each file given its row and its
// "Scanned" journal row), beside a plain program writing the same rows on the same connection
// settings (the floor, with the goal), and `find` listing the sizes and dates of the same tree
// (for scale only: it writes no rows), in the same run, for each size.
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
#include <set>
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

// A tree is some top folders of kFoldersEach folders of kFilesEach files: the benchmarks' argument
// is the count of top folders.
constexpr int kFoldersEach = 100;
constexpr int kFilesEach = 100;
constexpr int kSmallTree = 10;  // 100,000 files
constexpr int kLargeTree = 30;  // 300,000 files: the scanning cache no longer holds the indexes
constexpr const char* kScanGoal = "<= 1.1";

int filesIn(int topFolders) {
    return topFolders * kFoldersEach * kFilesEach;
}

// 300000 as "300,000".
std::string withCommas(int number) {
    const std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// "100,000 files in 1,000 folders"
std::string treeText(int topFolders) {
    return withCommas(filesIn(topFolders)) + " files in " + withCommas(topFolders * kFoldersEach) +
           " folders";
}

// The baseline that only reads the tree: context for the figures, never their floor.
std::string findText(int topFolders) {
    return "find over the same " + treeText(topFolders) + ", writing no rows";
}

std::string floorText(int topFolders) {
    return "the same rows of " + treeText(topFolders) + " by a plain program";
}

// The tree's folder in the volume.
std::string treeName(int topFolders) {
    return "tree-" + std::to_string(filesIn(topFolders));
}

std::shared_ptr<STVFolderTree> node(const std::string& path, int32_t type, bool selected,
                                    std::vector<STVFolderTree::Node> children = {}) {
    auto tree = std::make_shared<STVFolderTree>();
    tree->setFolderPath(path);
    tree->setType(type);
    tree->setSelected(selected);
    tree->setSelectedFolders(children);
    return tree;
}

// The volume, with the tree of `topFolders` made the first time it is asked for.
const ScratchFolder& volume(int topFolders) {
    static ScratchFolder scratch;
    static std::set<int> made;
    std::filesystem::create_directories(scratch.file(".stovari"));
    if (made.insert(topFolders).second) {
        for (int t = 0; t < topFolders; ++t) {
            for (int f = 0; f < kFoldersEach; ++f) {
                const auto folder = scratch.file(treeName(topFolders) + "/t" + std::to_string(t) +
                                                 "/f" + std::to_string(f));
                std::filesystem::create_directories(folder);
                for (int i = 0; i < kFilesEach; ++i) {
                    std::ofstream(folder + "/file" + std::to_string(i)) << i;
                }
            }
        }
    }
    return scratch;
}

// A fresh device database of the volume with the tree's folder selected, made by the agent's
// connection (so with its tables, indexes and settings).
std::unique_ptr<STVDeviceDatabaseConnection> configuredDatabase(STVDeviceEntry& device,
                                                                int topFolders) {
    const auto& scratch = volume(topFolders);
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
        node(scratch.path(), 2, false, {node(scratch.file(treeName(topFolders)), 0, true)}));
    return connection;
}

bool everyFileJournalled(STVDeviceDatabaseConnection& connection, int topFolders) {
    const auto files = filesIn(topFolders);
    return connection.eventJournalHandler()->eventCount() == files &&
           connection.fileHandler()->fileCount() == files;
}

// A fresh configured device and its file watcher, whose scanner runs on a clock of its own.
struct ScannedDevice {
    explicit ScannedDevice(int topFolders) : connection(configuredDatabase(device, topFolders)) {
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
    std::unique_ptr<STVDeviceDatabaseConnection> connection;
    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
    STVFileEventGenerator generator;
    std::unique_ptr<STVFileWatcher> watcher = STVFileWatcher::create(connection.get(), {10, 7});
};

void BM_ProgressiveScan(benchmark::State& state) {
    const int topFolders = static_cast<int>(state.range(0));
    int64_t journalRows = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanned = std::make_unique<ScannedDevice>(topFolders);
        auto& connection = scanned->connection;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        scanned->scan();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        journalRows += connection->eventJournalHandler()->eventCount();
        const bool complete = everyFileJournalled(*connection, topFolders);
        scanned.reset();
        state.ResumeTiming();
        if (!complete) return state.SkipWithError("not every file was journalled");
    }
    state.counters["journal_rows_per_s"] = static_cast<double>(journalRows) / seconds;
    // The plain program is the floor: the least these rows take with this schema. `find` is
    // shown beside it for scale, with no goal: it writes no rows, and the floor itself takes
    // 10 to 15 times as long as `find`.
    const std::string figure = "progressive scan of " + treeText(topFolders);
    figures::timeAgainst(
        state, {{figure, floorText(topFolders), kScanGoal}, {figure, findText(topFolders), ""}});
}

// The hourly comparison of every folder with its rows where nothing changed: what the file
// watcher does once an hour while a device runs (writes through a mapping raise no file event).
// Its share of a core is its time over an hour.
void BM_ComparisonOfAnUnchangedTree(benchmark::State& state) {
    const int topFolders = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanned = std::make_unique<ScannedDevice>(topFolders);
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
                         findText(topFolders));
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
    const int topFolders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        STVDeviceEntry device;
        auto connection = configuredDatabase(device, topFolders);
        const std::string root = "/" + treeName(topFolders);
        const auto tree = connection->fileHandler()->fileWithPath(*VolumePath::parse(root));
        if (!tree || !tree->file_id()) return state.SkipWithError("no row for the tree");
        // The page cache the scanner's connection has while it scans.
        connection->databaseHandler()->setPageCacheKiB(
            STVProgressiveDirectoryScanner::kScanningPageCacheKiB);
        state.ResumeTiming();

        PlainScan(*connection).run(volume(topFolders).path(), *tree->file_id(), root);

        state.PauseTiming();
        const bool complete = everyFileJournalled(*connection, topFolders);
        state.ResumeTiming();
        if (!complete) return state.SkipWithError("not every file was journalled");
    }
    figures::baseline(state, floorText(topFolders));
}

void BM_FindOverTheTree(benchmark::State& state) {
    const int topFolders = static_cast<int>(state.range(0));
    const auto& scratch = volume(topFolders);
    for (auto _ : state) {
        runProgram(
            {"sh", "-c",
             "find '" + scratch.file(treeName(topFolders)) + "' -printf '%s %T@\\n' >/dev/null"});
    }
    figures::baseline(state, findText(topFolders));
}

}  // namespace

// Each size's figures and baselines one after another; the larger tree once each (a scan of it
// takes some seconds).
BENCHMARK(BM_FindOverTheTree)
    ->Arg(kSmallTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PlainScan)
    ->Arg(kSmallTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_ProgressiveScan)
    ->Arg(kSmallTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_ComparisonOfAnUnchangedTree)
    ->Arg(kSmallTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_FindOverTheTree)
    ->Arg(kLargeTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_PlainScan)
    ->Arg(kLargeTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_ProgressiveScan)
    ->Arg(kLargeTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
