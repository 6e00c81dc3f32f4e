// Rows per second of the device database tables on a real file with the agent's connection
// settings, beside a plain prepared-statement insert of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/DBFormat.h"
#include "common/STVFileTools.h"
#include "platform/ManualScheduler.h"

#include "ScratchFolder.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRows = kFolders * (kFilesPerFolder + 1);
constexpr int kPathsToResolve = 10000;
constexpr int kJournalRows = 10000;
constexpr int kJournalBatch = 100;
constexpr const char* kDeviceID = "BENCHMARK-DEVICE";

using Files = std::vector<std::shared_ptr<STVDrivenFile>>;

// A new database with its device row and root row; an older file of that name goes first.
std::unique_ptr<STVDeviceDatabaseConnection> freshDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", ".backup"}) {
        std::error_code ignored;
        std::filesystem::remove(path + suffix, ignored);
    }
    auto connection = STVDeviceDatabaseConnection::create(path, nullptr);
    if (!connection) return nullptr;
    STVDeviceEntry device;
    device.setDeviceId(kDeviceID);
    device.setAccountId("ACCOUNT");
    device.setMountPoint("/media/benchmark");
    connection->deviceHandler()->updateDeviceEntry(device);
    auto root = std::make_shared<STVDrivenFile>();
    root->setFile_id(kNilFileID);
    root->setDevice_id(kDeviceID);
    root->setIs_folder(true);
    root->setName_long("");
    root->setName_short("");
    root->setModify_date(SQLiteDate{});
    root->setSize(1);
    connection->fileHandler()->addFiles({root});
    return connection;
}

std::shared_ptr<STVDrivenFile> row(const std::string& parentID, const std::string& name,
                                   bool folder) {
    auto file = std::make_shared<STVDrivenFile>();
    file->setFile_id(STVFileTools::getUUID());
    file->setParent_id(parentID);
    file->setDevice_id(kDeviceID);
    file->setIs_folder(folder);
    file->setName_long(name);
    file->setName_short(name);
    file->setModify_date(SQLiteDate(std::chrono::seconds(1'600'000'000)));
    file->setSize(4096);
    file->setCourier_drive_id("");
    file->setMd5("");
    file->setFcr("");
    return file;
}

// The rows as a scanner stores them: the folders first, then each folder's files in one batch.
struct Tree {
    Files folders;
    std::vector<Files> batches;
    Files all;  // the folders and then every batch, for one transaction
};

const Tree& tree() {
    static const Tree rows = [] {
        Tree t;
        for (int f = 0; f < kFolders; ++f) {
            auto folder = row(kNilFileID, "Folder " + std::to_string(f), true);
            t.folders.push_back(folder);
            Files batch;
            for (int i = 0; i < kFilesPerFolder; ++i) {
                batch.push_back(
                    row(*folder->file_id(), "file_" + std::to_string(i) + ".jpg", false));
            }
            t.batches.push_back(std::move(batch));
        }
        t.all = t.folders;
        for (const auto& batch : t.batches) t.all.insert(t.all.end(), batch.begin(), batch.end());
        return t;
    }();
    return rows;
}

// Rows per second measured for the summary after the run: [table layer, plain statement] by
// [per-folder batches, one transaction].
double measured[2][2] = {};
enum { kTableLayer, kPlain };

double rate(double count, double seconds) {
    return seconds > 0 ? count / seconds : 0;
}

void BM_TableLayerInsert(benchmark::State& state) {
    ScratchFolder scratch;
    const Tree& rows = tree();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = freshDatabase(scratch.file("table.db"));
        if (!connection) {
            state.SkipWithError("no database");
            return;
        }
        auto* files = connection->fileHandler();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (state.range(0) == 0) {
            files->addFiles(rows.folders);
            for (const auto& batch : rows.batches) files->addFiles(batch);
        } else {
            files->addFiles(rows.all);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (files->fileCount() != kFolders * kFilesPerFolder) state.SkipWithError("rows missing");
        state.ResumeTiming();
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
    measured[kTableLayer][state.range(0)] = rate(double(kRows) * state.iterations(), seconds);
}

void BM_PlainInsert(benchmark::State& state) {
    ScratchFolder scratch;
    const Tree& rows = tree();
    const std::string date = DBFormat::dbFormat(SQLiteDate(std::chrono::seconds(1'600'000'000)));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = freshDatabase(scratch.file("plain.db"));
        if (!connection) {
            state.SkipWithError("no database");
            return;
        }
        sqlite3* db = connection->databaseHandler()->database()->sqliteHandle();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO file (file_id, parent_id, device_id, is_folder, "
                           "name_short, name_long, retry_count, courier_drive_id, md5, "
                           "modify_date, size, fcr) VALUES (?, ?, ?, ?, ?, ?, 0, '', '', ?, ?, '')",
                           -1, &insert, nullptr);
        auto store = [&](const STVDrivenFile& file) {
            sqlite3_bind_text(insert, 1, file.file_id()->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, file.parent_id()->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, kDeviceID, -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, file.is_folder() ? 1 : 0);
            sqlite3_bind_text(insert, 5, file.name_short()->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, file.name_long()->c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 7, date.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 8, static_cast<sqlite3_int64>(file.size()));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        };
        auto storeInTransaction = [&](const Files& batch) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (const auto& file : batch) store(*file);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        };
        if (state.range(0) == 0) {
            storeInTransaction(rows.folders);
            for (const auto& batch : rows.batches) storeInTransaction(batch);
        } else {
            storeInTransaction(rows.all);
        }
        sqlite3_finalize(insert);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (connection->fileHandler()->fileCount() != kFolders * kFilesPerFolder) {
            state.SkipWithError("rows missing");
        }
        state.ResumeTiming();
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
    measured[kPlain][state.range(0)] = rate(double(kRows) * state.iterations(), seconds);
}

void BM_ResolvePaths(benchmark::State& state) {
    ScratchFolder scratch;
    auto connection = freshDatabase(scratch.file("paths.db"));
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    auto* files = connection->fileHandler();
    const Tree& rows = tree();
    files->addFiles(rows.folders);
    for (const auto& batch : rows.batches) files->addFiles(batch);
    std::vector<std::string> paths;
    for (int i = 0; i < kPathsToResolve; ++i) {
        paths.push_back("/Folder " + std::to_string(i % kFolders) + "/file_" +
                        std::to_string((i * 7919) % kFilesPerFolder) + ".jpg");
    }
    for (auto _ : state) {
        for (const auto& path : paths) {
            auto found = files->fileWithPath(path);
            if (!found) state.SkipWithError("path not found");
            benchmark::DoNotOptimize(found);
        }
    }
    state.counters["paths_per_second"] = benchmark::Counter(
        double(kPathsToResolve) * state.iterations(), benchmark::Counter::kIsRate);
}

// The backup engine's side of the journal: take the due rows in batches and remove each.
void BM_JournalFetchAndRemove(benchmark::State& state) {
    ScratchFolder scratch;
    auto connection = freshDatabase(scratch.file("journal.db"));
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    const Tree& rows = tree();
    connection->fileHandler()->addFiles(rows.folders);
    connection->fileHandler()->addFiles(rows.batches[0]);
    auto* journal = connection->eventJournalHandler();
    const SQLiteDate recorded(std::chrono::seconds(1'600'000'000));
    journal->setClock(
        std::make_shared<platform::ManualScheduler>(recorded + std::chrono::hours(1)));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<STVEventJournalEntry> entries(kJournalRows);
        for (int i = 0; i < kJournalRows; ++i) {
            const auto& file = rows.batches[0][i % kFilesPerFolder];
            entries[i].setEventType(kEventTypeChanged);
            entries[i].setEventDate(recorded + std::chrono::milliseconds(i));
            entries[i].setFileId(file->file_id());
            entries[i].setPath("/Folder 0/" + *file->name_long());
        }
        journal->addEventJournalEntries(entries);
        state.ResumeTiming();
        int taken = 0;
        while (true) {
            auto due =
                journal->getEventsSinceDate(recorded - std::chrono::seconds(1), kJournalBatch);
            if (!due || due->empty()) break;
            for (const auto& entry : *due) journal->removeEvent(entry);
            taken += static_cast<int>(due->size());
        }
        if (taken != kJournalRows) state.SkipWithError("journal rows missing");
    }
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kJournalRows) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// single_transaction:0 stores the folders and then each folder's files in a transaction of their
// own, as a scan does; single_transaction:1 stores every row in one.
BENCHMARK(BM_TableLayerInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->ArgName("single_transaction")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_PlainInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->ArgName("single_transaction")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_ResolvePaths)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalFetchAndRemove)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The insert rates are only there when the insert benchmarks ran (no --benchmark_filter).
    if (measured[kPlain][0] <= 0 || measured[kPlain][1] <= 0) return 0;
    // Wall-clock rates: a durable commit waits for the disk, which CPU time would hide.
    const char* ways[2] = {"per-folder batches", "one transaction"};
    for (int way = 0; way < 2; ++way) {
        std::printf("plain statement, %s: %.0f rows/s\n", ways[way], measured[kPlain][way]);
    }
    for (int way = 0; way < 2; ++way) {
        const double table = measured[kTableLayer][way];
        std::printf(
            "table layer, %s: %.0f rows/s, %.2f of the plain statement in one "
            "transaction, %.2f of the plain statement in the same transactions\n",
            ways[way], table, table / measured[kPlain][1], table / measured[kPlain][way]);
    }
    return 0;
}
