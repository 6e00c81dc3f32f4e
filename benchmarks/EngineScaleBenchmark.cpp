// How the engine's database work scales with what the device database already holds:
//   - the journal work of backing up a file (taking its row, asking about its other rows,
//     recording the upload and removing the row), with 100,000 rows of other files journalled,
//     against the same work with none. Both are CPU time: each file's two durable commits wait
//     for the disk as long whatever the journal holds, and that wait swings tenfold on a shared
//     machine;
//   - the status provider of a device with 100,000 backed-up files, idle for a minute (it looks
//     once a second), against a minute of the wall clock: the ratio is its share of one core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkDatabase.h"
#include "BenchmarkFigures.h"
#include "ScratchFolder.h"
#include "agent/backup/STVDeviceStatusInfoProvider.h"
#include "agent/database/DatabaseQueries.h"
#include "agent/database/STVDeviceDatabaseConnection.h"
#include "agent/database/STVFileUpdateInformation.h"
#include "common/STVFileTools.h"

namespace {

constexpr int kJournalledElsewhere = 100'000;
constexpr int kFilesBackedUp = 500;
constexpr int kKnownFiles = 100'000;
constexpr int kFilesPerFolder = 100;
constexpr int kIdleSeconds = 60;

using benchmark_database::Files;

SQLiteDate now() {
    return std::chrono::time_point_cast<SQLiteDate::duration>(std::chrono::system_clock::now());
}

std::shared_ptr<STVDrivenFile> row(const std::optional<std::string>& parentID,
                                   const std::string& name, bool folder) {
    return benchmark_database::row(parentID, name, folder, 512);
}

// A device database with its root, and `files` file rows in folders of 100 below it.
std::unique_ptr<STVDeviceDatabaseConnection> databaseWithFiles(const std::string& path, int files,
                                                               Files* made = nullptr) {
    auto connection = benchmark_database::withDevice(path);
    if (!connection) return nullptr;
    auto root = row(std::nullopt, "", true);
    Files rows{root};
    Files folder;
    for (int i = 0; i < files; ++i) {
        if (i % kFilesPerFolder == 0) {
            rows.push_back(row(*root->file_id(), "Folder " + std::to_string(i), true));
            folder = {rows.back()};
        }
        rows.push_back(row(*folder.front()->file_id(), "file" + std::to_string(i), false));
        if (made) made->push_back(rows.back());
    }
    connection->fileHandler()->addFiles(rows);
    return connection;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What an upload hands to the file's row.
class Uploaded : public STVFileUpdateInformationSource {
  public:
    std::optional<std::string> fileMD5() const override {
        return "0123456789abcdef0123456789abcdef";
    }
    std::optional<SQLiteDate> fileModificationDate() const override {
        return SQLiteDate(std::chrono::seconds(1'600'000'000));
    }
    uint64_t fileSize() const override { return 512; }
    std::optional<SQLiteDate> synchronized() const override { return synchronized_; }
    void setSynchronized(std::optional<SQLiteDate> date) override { synchronized_ = date; }

  private:
    std::optional<SQLiteDate> synchronized_ = now();
};

// The journal work of backing up kFilesBackedUp new files, one after another as the journal
// watcher hands them on, with kJournalledElsewhere rows of other files waiting (arg 1) or none
// (arg 0). Those rows are dated later, so they are not taken before the files.
void BM_JournalWorkPerFile(benchmark::State& state) {
    const bool fullJournal = state.range(0) == 1;
    ScratchFolder scratch;
    Files others, files;
    auto connection =
        databaseWithFiles(scratch.file("journal.db"),
                          (fullJournal ? kJournalledElsewhere : 0) + kFilesBackedUp, &files);
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    auto* journal = connection->eventJournalHandler();
    auto* table = connection->fileHandler();
    others.assign(files.begin(), files.end() - kFilesBackedUp);
    files.erase(files.begin(), files.end() - kFilesBackedUp);
    auto journalled = [&](const Files& rows, const char* type, SQLiteDate date) {
        std::vector<STVEventJournalEntry> entries;
        for (const auto& file : rows) {
            STVEventJournalEntry& entry = entries.emplace_back();
            entry.setEventType(std::string(type));
            entry.setEventDate(date);
            entry.setFileId(file->file_id());
            entry.setPath("/" + *file->name_long());
        }
        journal->addEventJournalEntries(entries);
    };
    journalled(others, kEventTypeScanned, now() + std::chrono::hours(1));
    const SQLiteDate since(std::chrono::seconds(0));
    int settled = 0;
    for (auto _ : state) {
        journalled(files, kEventTypeChanged, now() - std::chrono::minutes(1));
        const double start = threadSeconds();
        for (int i = 0; i < kFilesBackedUp; ++i) {
            auto due = journal->getEventsSinceDate(since, 1);
            if (!due || due->empty()) break;
            const auto& event = due->front();
            const std::string fileId = event.fileId().value_or("");
            if (auto deletions = journal->deletedEventsWithFileId(fileId, *event.eventDate());
                !deletions || !deletions->empty())
                break;
            auto file = table->fileWithFileID(fileId);
            if (!file) break;
            file->setFilePath(table->fullFilePathForFile(*file));
            if (journal->isThereChangedEventsForFileId(fileId, *event.eventJournalId())) break;
            table->updateFile(STVFileUpdateInformation(fileId, std::make_shared<Uploaded>()));
            journal->removeEvent(event);
            ++settled;
        }
        state.SetIterationTime(threadSeconds() - start);
    }
    if (settled != kFilesBackedUp * static_cast<int>(state.iterations()) ||
        journal->eventCount() != (fullJournal ? kJournalledElsewhere : 0))
        state.SkipWithError("not every file was settled");
    const std::string what = "journal work of backing up 500 files, " +
                             std::to_string(kJournalledElsewhere) +
                             " rows of other files journalled";
    if (fullJournal) {
        figures::timeAgainst(state, what, "the same with an empty journal", "<= 1.2");
    } else {
        figures::baseline(state, "the same with an empty journal");
    }
}

// The status provider of a device with kKnownFiles backed-up files over an idle minute: one
// look a second, as its timer makes them (arg 0), or a recount at every look as it used to
// (arg 1), or a look after another connection committed a change, as while a backup runs: the
// provider's connection has forgotten the pages it read and recounts (arg 2). Its baseline
// (arg 3) counts the same six file figures after the same commits by a walk of every row of the
// file table, as the provider did until the counts were read from indexes. The time is the CPU
// time of the provider's work (or of the walk).
void BM_IdleStatusProvider(benchmark::State& state) {
    const bool everySecond = state.range(0) == 1;
    const bool afterCommits = state.range(0) >= 2;
    const bool byWalk = state.range(0) == 3;
    static ScratchFolder scratch;
    static auto connection = [] {
        auto made = databaseWithFiles(scratch.file("status.db"), kKnownFiles);
        if (made) {
            made->databaseHandler()->executeUpdate(
                "UPDATE file SET synchronized = '2026-12-01 00:00:00.0000000' WHERE is_folder = 0");
        }
        return made;
    }();
    if (!connection) {
        state.SkipWithError("no database");
        return;
    }
    auto writer = afterCommits
                      ? STVDeviceDatabaseConnection::create(
                            scratch.file("status.db"), nullptr,
                            STVDeviceDatabaseConnection::FileCheck::kCheckedByAnotherConnection)
                      : nullptr;
    if (afterCommits && !writer) {
        state.SkipWithError("no second connection");
        return;
    }
    auto provider = std::make_shared<STVDeviceStatusInfoProvider>();
    provider->setDatabaseConnection(connection.get());
    provider->updateImplementation();
    std::int64_t walkedCompleted = 0;
    for (auto _ : state) {
        double seconds = 0;
        for (int second = 0; second < kIdleSeconds; ++second) {
            if (writer) {
                writer->databaseHandler()->executeUpdate(
                    "UPDATE file SET retry_count = retry_count + 1 WHERE rowid = 1");
            }
            const double start = threadSeconds();
            if (byWalk) {
                walkedCompleted = DatabaseQueries::firstIntegers(
                    *connection->databaseHandler(),
                    "SELECT SUM(name_long IS NOT NULL AND synchronized IS NULL), "
                    "SUM(CASE WHEN name_long IS NOT NULL AND synchronized IS NULL THEN size END), "
                    "SUM(name_long IS NOT NULL AND synchronized IS NOT NULL), "
                    "SUM(CASE WHEN name_long IS NOT NULL AND synchronized IS NOT NULL THEN size "
                    "END), SUM(name_long IS NULL), SUM(CASE WHEN name_long IS NULL THEN size END) "
                    "FROM file NOT INDEXED WHERE +is_folder=0;",
                    6)[2];
                DatabaseQueries::firstText(
                    *connection->databaseHandler(),
                    "SELECT MAX(scanned) FROM file NOT INDEXED WHERE scanned IS NOT NULL");
            } else if (everySecond) {
                provider->updateImplementation();
            } else {
                provider->updateIfDatabaseChanged();
            }
            seconds += threadSeconds() - start;
        }
        state.SetIterationTime(seconds);
    }
    if (byWalk ? walkedCompleted != kKnownFiles
               : provider->deviceCommonInfo().completedCount() != kKnownFiles)
        state.SkipWithError("the counts are wrong");
    const std::string walk = "the same counts by a walk of the file table's rows";
    if (byWalk) {
        figures::baseline(state, walk);
    } else if (afterCommits) {
        const std::string what =
            "status counts of 100,000 files after another connection's commit every second: "
            "CPU over a minute";
        figures::timeAgainst(state, {{what, "a minute of the wall clock", ""}, {what, walk, ""}});
    } else {
        figures::timeAgainst(state,
                             everySecond
                                 ? "status counts of 100,000 files recounted every "
                                   "second: CPU over a minute"
                                 : "status provider, 100,000 files, idle: CPU over a minute",
                             "a minute of the wall clock", everySecond ? "" : "<= 0.01");
    }
}

// The minute the provider's CPU time is set against; nothing runs.
void BM_OneMinute(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(kIdleSeconds);
    figures::baseline(state, "a minute of the wall clock");
}

}  // namespace

BENCHMARK(BM_JournalWorkPerFile)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime();
BENCHMARK(BM_OneMinute)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_IdleStatusProvider)
    ->Arg(0)
    ->Arg(3)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
