// The progressive scanner: from a freshly applied folder tree to the last of 1,000 folders
// scanned (100,000 files, each given its row and its "Scanned" journal row), beside `find`
// listing the sizes and dates of the same tree in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/watch/STVDeviceConfigurator.h"
#include "agent/watch/STVFileEventGenerator.h"
#include "agent/watch/STVFileWatcher.h"
#include "agent/watch/STVProgressiveDirectoryScanner.h"
#include "platform/ManualScheduler.h"

#include "BenchmarkFigures.h"
#include "RunProgram.h"
#include "ScratchFolder.h"

namespace {

constexpr int kTopFolders = 10;
constexpr int kFoldersEach = 100;
constexpr int kFilesEach = 100;
constexpr int kFiles = kTopFolders * kFoldersEach * kFilesEach;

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

void BM_ProgressiveScan(benchmark::State& state) {
    const auto& scratch = volume();
    const std::string database = scratch.file(".stovari/Stovari-Account-BENCH.db");
    int64_t journalRows = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(database);
        std::filesystem::remove(database + "-journal");
        auto connection = STVDeviceDatabaseConnection::create(database, nullptr);
        STVDeviceEntry device;
        device.setDeviceId("DEVICE");
        device.setAccountId("BENCH");
        device.setMountPoint(scratch.path());
        connection->deviceHandler()->updateDeviceEntry(device);
        auto clock = std::make_shared<platform::ManualScheduler>();
        auto watcher = STVFileWatcher::create(connection.get(), {10, 7});
        STVFileEventGenerator generator;
        generator.setDataBaseConnection(connection.get());
        STVDeviceConfigurator configurator;
        configurator.setDatabaseConnection(connection.get());
        configurator.setDeviceEntry(device);
        watcher->setEventGenerator(&generator);
        watcher->scanner().setScheduler(clock);
        configurator.updateFolderTreeInRunLoop(
            node(scratch.path(), 2, false, {node(scratch.file("tree"), 0, true)}));
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        watcher->scanner().activate();
        clock->advance(std::chrono::seconds(0));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        journalRows += connection->eventJournalHandler()->eventCount();
        watcher.reset();
        state.ResumeTiming();
    }
    if (journalRows != static_cast<int64_t>(kFiles) * state.iterations())
        state.SkipWithError("not every file was journalled");
    state.counters["journal_rows_per_s"] = static_cast<double>(journalRows) / seconds;
    figures::timeAgainst(state, "progressive scan of 100,000 files in 1,000 folders",
                         "find over the same tree", "<= 3");
}

void BM_FindOverTheTree(benchmark::State& state) {
    const auto& scratch = volume();
    for (auto _ : state) {
        runProgram(
            {"sh", "-c", "find '" + scratch.file("tree") + "' -printf '%s %T@\\n' >/dev/null"});
    }
    figures::baseline(state, "find over the same tree");
}

}  // namespace

BENCHMARK(BM_FindOverTheTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ProgressiveScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
