// The device database tables on a real file with the agent's connection settings, each beside
// the same work done with plain prepared statements of the SQLite C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkDatabase.h"
#include "BenchmarkFigures.h"
#include "PlainStatement.h"
#include "ScratchFolder.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "common/DBFormat.h"
#include "common/STVFileTools.h"
#include "common/VolumePath.h"
#include "platform/ManualScheduler.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRows = kFolders * (kFilesPerFolder + 1);
constexpr int kPathsToResolve = 10000;
constexpr int kJournalRows = 10000;
// Each removal is a durable commit of its own: a few rows say as much as many.
constexpr int kJournalRowsTaken = 1000;
constexpr int kJournalBatch = 100;
constexpr const char* kRecordedDate = "2020-09-13 12:26:40.0000000";
using benchmark_database::Files;
using benchmark_database::kDeviceID;

// A new database with its device row and root row; an older file of that name goes first.
std::unique_ptr<STVDeviceDatabaseConnection> freshDatabase(const std::string& path) {
    auto connection = benchmark_database::withDevice(path);
    if (!connection) return nullptr;
    auto root = benchmark_database::row(std::nullopt, "", true, 1);
    root->setModify_date(SQLiteDate{});
    connection->fileHandler()->addFiles({root});
    return connection;
}

std::shared_ptr<STVDrivenFile> row(const std::string& parentID, const std::string& name,
                                   bool folder) {
    return benchmark_database::row(parentID, name, folder, 4096);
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

const char* const kInsertWays[2] = {"per-folder transactions", "one transaction"};

std::string insertBaseline(const benchmark::State& state) {
    return std::string("plain insert, ") + kInsertWays[state.range(0)];
}

// Runs `timed` once per iteration on a fresh database made by `prepare`, timing only `timed`;
// `check` then says, untimed, whether the work was done.
template <typename Prepare, typename Timed, typename Check>
void onFreshDatabase(benchmark::State& state, const std::string& name, Prepare prepare, Timed timed,
                     Check check) {
    ScratchFolder scratch;
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = freshDatabase(scratch.file(name));
        if (connection) prepare(*connection);
        state.ResumeTiming();
        if (!connection) {
            state.SkipWithError("no database");
            return;
        }
        timed(*connection);
        state.PauseTiming();
        const bool done = check(*connection);
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError("rows missing");
            return;
        }
    }
}

bool allFilesStored(STVDeviceDatabaseConnection& connection) {
    return connection.fileHandler()->fileCount() == kFolders * kFilesPerFolder;
}

void BM_TableLayerInsert(benchmark::State& state) {
    const Tree& rows = tree();
    onFreshDatabase(
        state, "table.db", [](STVDeviceDatabaseConnection&) {},
        [&](STVDeviceDatabaseConnection& connection) {
            auto* files = connection.fileHandler();
            if (state.range(0) == 0) {
                files->addFiles(rows.folders);
                for (const auto& batch : rows.batches) files->addFiles(batch);
            } else {
                files->addFiles(rows.all);
            }
        },
        allFilesStored);
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
    figures::speedAgainst(state, std::string("file-table insert, ") + kInsertWays[state.range(0)],
                          insertBaseline(state), state.range(0) == 1 ? ">= 0.95" : "");
}

// The statement the table runs for every row, with the same 14 values: a row
// whose id or name is taken is left out, and every column is given. Each row's date is made
// into its text, as rows come with dates of their own.
void BM_PlainInsert(benchmark::State& state) {
    const Tree& rows = tree();
    onFreshDatabase(
        state, "plain.db", [](STVDeviceDatabaseConnection&) {},
        [&](STVDeviceDatabaseConnection& connection) {
            PlainStatement insert(handleOf(connection), kPlainFileInsert);
            auto store = [&](const STVDrivenFile& file) {
                const std::string date = DBFormat::dbFormat(*file.modify_date());
                insert.text(1, *file.file_id());
                insert.text(2, *file.parent_id());
                insert.text(3, kDeviceID);
                sqlite3_bind_int(*insert, 4, file.is_folder() ? 1 : 0);
                insert.text(5, *file.name_short());
                insert.text(6, *file.name_long());
                sqlite3_bind_null(*insert, 7);
                sqlite3_bind_null(*insert, 8);
                sqlite3_bind_int(*insert, 9, 0);
                insert.text(10, *file.courier_drive_id());
                insert.text(11, *file.md5());
                insert.text(12, date);
                sqlite3_bind_int64(*insert, 13, static_cast<sqlite3_int64>(file.size()));
                insert.text(14, *file.fcr());
                insert.run();
            };
            auto storeInTransaction = [&](const Files& batch) {
                insert.exec("BEGIN IMMEDIATE");
                for (const auto& file : batch) store(*file);
                insert.exec("COMMIT");
            };
            if (state.range(0) == 0) {
                storeInTransaction(rows.folders);
                for (const auto& batch : rows.batches) storeInTransaction(batch);
            } else {
                storeInTransaction(rows.all);
            }
        },
        allFilesStored);
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
    figures::baseline(state, insertBaseline(state));
}

// Every row of the tree stored, and the paths that are looked up in it.
template <typename Resolve>
void onStoredTree(benchmark::State& state, const std::string& name, Resolve resolve) {
    ScratchFolder scratch;
    auto connection = freshDatabase(scratch.file(name));
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    connection->fileHandler()->addFiles(tree().all);
    std::vector<std::string> paths;
    for (int i = 0; i < kPathsToResolve; ++i) {
        paths.push_back("/Folder " + std::to_string(i % kFolders) + "/file_" +
                        std::to_string((i * 7919) % kFilesPerFolder) + ".jpg");
    }
    for (auto _ : state) {
        for (const auto& path : paths) {
            if (!resolve(*connection, path)) state.SkipWithError("path not found");
        }
    }
    state.counters["paths_per_second"] = benchmark::Counter(
        double(kPathsToResolve) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ResolvePaths(benchmark::State& state) {
    onStoredTree(state, "paths.db",
                 [](STVDeviceDatabaseConnection& connection, const std::string& path) {
                     auto found = connection.fileHandler()->fileWithPath(*VolumePath::parse(path));
                     benchmark::DoNotOptimize(found);
                     return found != nullptr;
                 });
    figures::speedAgainst(state, "path resolution", "plain path resolution");
}

// The same with plain statements: one look-up a component in one read transaction, then every
// column of the row.
void BM_PlainResolvePaths(benchmark::State& state) {
    std::unique_ptr<PlainStatement> lookUp;
    std::unique_ptr<PlainStatement> row;
    onStoredTree(state, "paths-plain.db",
                 [&](STVDeviceDatabaseConnection& connection, const std::string& path) {
                     if (!lookUp) {
                         lookUp = std::make_unique<PlainStatement>(
                             handleOf(connection),
                             "SELECT file_id FROM file WHERE parent_id = ? AND name_long = ?");
                         row = std::make_unique<PlainStatement>(
                             handleOf(connection), "SELECT * FROM file WHERE file_id = ?");
                     }
                     lookUp->exec("BEGIN DEFERRED");
                     std::string id = kNilFileID;
                     bool found = true;
                     size_t start = 1;
                     while (found && start < path.size()) {
                         size_t end = path.find('/', start);
                         if (end == std::string::npos) end = path.size();
                         const std::string name = path.substr(start, end - start);
                         lookUp->text(1, id);
                         lookUp->text(2, name);
                         found = sqlite3_step(**lookUp) == SQLITE_ROW;
                         if (found)
                             id = reinterpret_cast<const char*>(sqlite3_column_text(**lookUp, 0));
                         sqlite3_reset(**lookUp);
                         start = end + 1;
                     }
                     if (found) {
                         row->text(1, id);
                         found = sqlite3_step(**row) == SQLITE_ROW;
                         for (int column = 0; found && column < sqlite3_column_count(**row);
                              ++column) {
                             benchmark::DoNotOptimize(sqlite3_column_text(**row, column));
                         }
                         sqlite3_reset(**row);
                     }
                     lookUp->exec("COMMIT");
                     return found;
                 });
    row.reset();
    lookUp.reset();
    figures::baseline(state, "plain path resolution");
}

// The journal's rows for the files of the first folder, one event each in turn.
std::vector<STVEventJournalEntry> journalEntries() {
    const Tree& rows = tree();
    const SQLiteDate recorded = *DBFormat::dateWithDBFormat(kRecordedDate);
    std::vector<STVEventJournalEntry> entries(kJournalRows);
    for (int i = 0; i < kJournalRows; ++i) {
        const auto& file = rows.batches[0][i % kFilesPerFolder];
        entries[i].setEventType(kEventTypeChanged);
        entries[i].setEventDate(recorded + std::chrono::milliseconds(i));
        entries[i].setFileId(file->file_id());
        entries[i].setPath("/Folder 0/" + *file->name_long());
    }
    return entries;
}

// The files that journal rows refer to.
void storeFirstFolder(STVDeviceDatabaseConnection& connection) {
    const Tree& rows = tree();
    connection.fileHandler()->addFiles(rows.folders);
    connection.fileHandler()->addFiles(rows.batches[0]);
}

// What the event generator does with a burst of changes: store them in one transaction.
void BM_JournalInsert(benchmark::State& state) {
    auto entries = journalEntries();
    int stored = 0;
    onFreshDatabase(
        state, "journal-insert.db", storeFirstFolder,
        [&](STVDeviceDatabaseConnection& connection) {
            stored = connection.eventJournalHandler()->addEventJournalEntries(entries);
        },
        [&](STVDeviceDatabaseConnection&) { return stored == kJournalRows; });
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kJournalRows) * state.iterations(), benchmark::Counter::kIsRate);
    figures::speedAgainst(state, "event-journal insert, one transaction", "plain journal insert",
                          ">= 0.9");
}

// The same rows with a plain statement: each gets its new id and its date as text, as the
// journal's rows do.
void BM_PlainJournalInsert(benchmark::State& state) {
    const auto entries = journalEntries();
    onFreshDatabase(
        state, "journal-plain.db", storeFirstFolder,
        [&](STVDeviceDatabaseConnection& connection) {
            PlainStatement insert(handleOf(connection), kPlainJournalInsert);
            insert.exec("BEGIN");
            for (const auto& entry : entries) {
                const std::string id = STVFileTools::getUUID();
                const std::string date = DBFormat::dbFormat(*entry.eventDate());
                insertJournalRow(insert, id, entry.eventType()->c_str(), date, *entry.fileId(),
                                 *entry.path());
            }
            insert.exec("COMMIT");
        },
        [](STVDeviceDatabaseConnection& connection) {
            return connection.eventJournalHandler()->eventCount() == kJournalRows;
        });
    state.counters["rows_per_second"] =
        benchmark::Counter(double(kJournalRows) * state.iterations(), benchmark::Counter::kIsRate);
    figures::baseline(state, "plain journal insert");
}

// The journal holding the rows that are taken and removed below, due an hour after they were
// recorded.
void storeDueRows(STVDeviceDatabaseConnection& connection) {
    storeFirstFolder(connection);
    auto entries = journalEntries();
    entries.resize(kJournalRowsTaken);
    connection.eventJournalHandler()->addEventJournalEntries(entries);
}

SQLiteDate dueTime() {
    return *DBFormat::dateWithDBFormat(kRecordedDate) + std::chrono::hours(1);
}

// The backup engine's side of the journal: take the due rows in batches and remove each.
void BM_JournalFetchAndRemove(benchmark::State& state) {
    const SQLiteDate recorded = *DBFormat::dateWithDBFormat(kRecordedDate);
    int taken = 0;
    onFreshDatabase(
        state, "journal.db", storeDueRows,
        [&](STVDeviceDatabaseConnection& connection) {
            auto* journal = connection.eventJournalHandler();
            journal->setClock(std::make_shared<platform::ManualScheduler>(dueTime()));
            taken = 0;
            while (true) {
                auto due =
                    journal->getEventsSinceDate(recorded - std::chrono::seconds(1), kJournalBatch);
                if (!due || due->empty()) break;
                for (const auto& entry : *due) journal->removeEvent(entry);
                taken += static_cast<int>(due->size());
            }
        },
        [&](STVDeviceDatabaseConnection&) { return taken == kJournalRowsTaken; });
    state.counters["rows_per_second"] = benchmark::Counter(
        double(kJournalRowsTaken) * state.iterations(), benchmark::Counter::kIsRate);
    figures::speedAgainst(state, "event-journal fetch and remove",
                          "plain journal fetch and remove");
}

// The same with plain statements: every column of the due rows read, each row deleted.
void BM_PlainJournalFetchAndRemove(benchmark::State& state) {
    const std::string after =
        DBFormat::dbFormat(*DBFormat::dateWithDBFormat(kRecordedDate) - std::chrono::seconds(1));
    const std::string before = DBFormat::dbFormat(dueTime() - std::chrono::seconds(5));
    int taken = 0;
    onFreshDatabase(
        state, "journal-plain-fetch.db", storeDueRows,
        [&](STVDeviceDatabaseConnection& connection) {
            PlainStatement fetch(handleOf(connection),
                                 "SELECT * FROM eventjournal WHERE event_date > ? AND event_date "
                                 "< ? ORDER BY event_date ASC LIMIT ?");
            PlainStatement remove(handleOf(connection),
                                  "DELETE FROM eventjournal WHERE eventjournal_id = ?");
            taken = 0;
            while (true) {
                fetch.text(1, after);
                fetch.text(2, before);
                sqlite3_bind_int(*fetch, 3, kJournalBatch);
                std::vector<std::string> ids;
                while (sqlite3_step(*fetch) == SQLITE_ROW) {
                    for (int column = 1; column < sqlite3_column_count(*fetch); ++column) {
                        benchmark::DoNotOptimize(sqlite3_column_text(*fetch, column));
                    }
                    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(*fetch, 0)));
                }
                sqlite3_reset(*fetch);
                if (ids.empty()) break;
                for (const auto& id : ids) {
                    remove.text(1, id);
                    remove.run();
                }
                taken += static_cast<int>(ids.size());
            }
        },
        [&](STVDeviceDatabaseConnection&) { return taken == kJournalRowsTaken; });
    state.counters["rows_per_second"] = benchmark::Counter(
        double(kJournalRowsTaken) * state.iterations(), benchmark::Counter::kIsRate);
    figures::baseline(state, "plain journal fetch and remove");
}

// Folder rules: a selected folder with four excluded subfolders, side by side in one folder,
// as many as the argument asks.
void storeRules(STVDeviceDatabaseConnection& connection, int count) {
    PlainStatement insert(handleOf(connection),
                          "INSERT INTO fscr (fscr_id, is_fcr, is_system, root_folder, "
                          "path_filter, [order], exclude, fc) VALUES (?, 0, 0, ?, '', 0, ?, '')");
    insert.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        const std::string folder = "/home/user/Folder " + std::to_string(i / 5);
        const std::string path = i % 5 == 0 ? folder : folder + "/Sub " + std::to_string(i % 5);
        const std::string id = STVFileTools::getUUID();
        insert.text(1, id);
        insert.text(2, path);
        sqlite3_bind_int(*insert, 3, i % 5 == 0 ? 0 : 1);
        insert.run();
    }
    insert.exec("COMMIT");
}

// A database holding `count` rules, made once for all iterations of a benchmark.
template <typename Timed>
void onRules(benchmark::State& state, const std::string& name, Timed timed) {
    const int count = static_cast<int>(state.range(0));
    ScratchFolder scratch;
    auto connection = freshDatabase(scratch.file(name));
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    storeRules(*connection, count);
    for (auto _ : state) timed(*connection, count);
}

// The stored selection as the agent hands it to the settings window.
void BM_FolderTreeFromRules(benchmark::State& state) {
    onRules(state, "rules.db", [&](STVDeviceDatabaseConnection& connection, int) {
        auto tree = connection.fscrHandler()->folderTreeFromDB();
        if (!tree || tree->selectedFolders().empty()) state.SkipWithError("no tree");
    });
    const std::string rules = std::to_string(state.range(0));
    figures::timeAgainst(state, "folder tree from " + rules + " rules", "rule rows read, " + rules,
                         state.range(0) >= 2000 ? "<= 3" : "");
}

// The rows and the mount point that the tree is built from, read with plain statements.
void BM_RuleRowsRead(benchmark::State& state) {
    onRules(state, "rules-plain.db", [&](STVDeviceDatabaseConnection& connection, int count) {
        PlainStatement rules(handleOf(connection), "SELECT * FROM fscr");
        int rows = 0;
        while (sqlite3_step(*rules) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(*rules); ++column) {
                benchmark::DoNotOptimize(sqlite3_column_text(*rules, column));
            }
            ++rows;
        }
        PlainStatement mount(handleOf(connection), "SELECT mount_point FROM device");
        mount.run();
        if (rows != count) state.SkipWithError("rules missing");
    });
    figures::baseline(state, "rule rows read, " + std::to_string(state.range(0)));
}

}  // namespace

// The inserts wait mostly for the disk, whose pace changes from one second to the next on a
// shared machine: each is the median of repetitions, which scripts/benchmark takes.
constexpr int kDiskBoundRepetitions = 5;
// A journal insert is one durable commit of a few hundred milliseconds at most: more of them.
constexpr int kJournalRepetitions = 9;

// single_transaction:0 stores the folders and then each folder's files in a transaction of their
// own, as a scan does; single_transaction:1 stores every row in one.
BENCHMARK(BM_TableLayerInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kDiskBoundRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->ArgName("single_transaction")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_PlainInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kDiskBoundRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->ArgName("single_transaction")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_ResolvePaths)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainResolvePaths)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_JournalInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kJournalRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_PlainJournalInsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kJournalRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_JournalFetchAndRemove)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainJournalFetchAndRemove)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_FolderTreeFromRules)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ArgName("rules")
    ->Arg(500)
    ->Arg(2000);
BENCHMARK(BM_RuleRowsRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ArgName("rules")
    ->Arg(500)
    ->Arg(2000);
