// A new 256 MiB file uploaded whole by the agent's upload transaction (a "FILE" transaction sent
// in chunks) to the local test service on loopback, beside the same bytes sent to the same
// service in one writeTransaction request by the curl tool, in the same run. The figure is the
// request's time over the upload's: near 1, the client is not what holds the upload back.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchmarkDatabase.h"
#include "BenchmarkFigures.h"
#include "PlainStatement.h"
#include "RunProgram.h"
#include "ScratchFolder.h"
#include "agent/backup/STVRsyncUpdateTransaction.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVReadRsyncHashRequest.h"
#include "agent/client/STVWriteFileRequest.h"
#include "agent/client/STVWriteTransactionRequest.h"
#include "common/DBFormat.h"
#include "common/STVFileTools.h"
#include "integration/ServiceFixture.h"
#include "platform/RunLoop.h"
#include "platform/Scheduler.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

void runMainLoopUntil(const bool& done) {
    while (!done)
        platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode,
                                          std::chrono::milliseconds(10));
}

// One test service with a registered device of client "c1", the client's identity as PEM files
// for curl, and the 256 MiB file of random bytes.
class Upload {
  public:
    Upload() {
        if (!service_.isRunning()) return;
        STVNetworkTool::useSettings(service_testing::settingsFor(service_));
        auto issued = service_.command({{"command", "issueClient"}, {"clientId", "c1"}});
        std::ofstream(scratch_.file("c1.crt")) << issued.value("certificate", "");
        std::ofstream(scratch_.file("c1.key")) << issued.value("privateKey", "");
        client_ = std::make_shared<service_testing::TestClient>(
            "c1", std::vector{platform::Identity::createWithPEM(issued.value("certificate", ""),
                                                                issued.value("privateKey", ""))});
        service_testing::Outcome registered;
        requests_.setDeviceWithClient(client_, registered.success<std::optional<std::string>>(),
                                      registered.failure(), "", "Disk", true, "WINDOWS_SYSTEM");
        runMainLoopUntil(registered.done);
        if (!registered.error) deviceId_ = registered.as<std::optional<std::string>>().value_or("");

        std::mt19937_64 random(1);
        content_.resize(kFileSize);
        for (std::size_t i = 0; i + 8 <= content_.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(&content_[i], &word, 8);
        }
        std::ofstream(file(), std::ios::binary)
            .write(reinterpret_cast<const char*>(content_.data()),
                   static_cast<std::streamsize>(content_.size()));
    }

    bool ready() const { return !deviceId_.empty(); }
    std::string file() const { return scratch_.file("big"); }

    // Uploads the file as the new service file `path` (a name at the root); false when the
    // upload failed. The scratch folder is the volume, the file is linked in as `path` meanwhile.
    bool uploadAs(const std::string& path) {
        const auto place = VolumePath::parse(path);
        const MountedVolume volume(scratch_.path());
        if (!place || ::link(file().c_str(), volume.toLocal(*place).c_str()) != 0) return false;
        auto transaction =
            std::make_shared<STVRsyncUpdateTransaction>(requests_, platform::Scheduler::main());
        transaction->setClient(client_);
        transaction->setDeviceId(deviceId_);
        transaction->setPlace(volume, *place);
        transaction->setFileID("F1");
        transaction->setEventID("E1");
        bool done = false, succeeded = false;
        transaction->setOnSuccess([&] { done = succeeded = true; });
        transaction->setOnError([&](const STVError&) { done = true; });
        transaction->start();
        runMainLoopUntil(done);
        ::unlink(volume.toLocal(*place).c_str());
        return succeeded;
    }

    // A transaction for the new service file `path` and the file in one writeTransaction
    // request, written ready for curl; false when the transaction could not be made.
    bool prepareRequestFor(const std::string& path) {
        // The service closes the idle connection while curl runs: its next request fails once.
        service_testing::Outcome created;
        for (int attempt = 0; attempt < 2 && (attempt == 0 || created.error); ++attempt) {
            created = {};
            requests_.createTransaction(client_, created.success<STVService::Text>(),
                                        created.failure(), deviceId_, path, FileDate::now(), "FILE",
                                        std::nullopt);
            runMainLoopUntil(created.done);
        }
        if (created.error || !created.as<STVService::Text>()) return false;
        auto prepared =
            STVWriteTransactionRequest(*created.as<STVService::Text>(), 0, content_).URLRequest();
        if (!prepared) return false;
        const std::string host = prepared->url.substr(8, prepared->url.find('/', 8) - 8);
        // Sent to the client's own host name, as the agent sends it.
        auto request = STVService::modifyRequestsURL(prepared, "c1");
        if (!request) return false;
        std::ofstream(scratch_.file("request"), std::ios::binary) << request->body;
        curl_ = {"curl",          "--silent",
                 "--show-error",  "--fail",
                 "--output",      "/dev/null",
                 "--cacert",      service_.caFile(),
                 "--cert",        scratch_.file("c1.crt"),
                 "--key",         scratch_.file("c1.key"),
                 "--data-binary", "@" + scratch_.file("request"),
                 "--connect-to",  "c1." + host + ":443:" + service_.connectTo(host)};
        // curl counts the body itself.
        for (const auto& [name, value] : request->headers)
            if (name != "Content-Length")
                curl_.insert(curl_.end(), {"--header", name + ": " + value});
        curl_.push_back(request->url);
        return true;
    }
    bool sendRequest() { return runProgram(curl_); }

    // `count` writeFile requests of new files of `bytes` random bytes each, written into one
    // configuration for curl, which sends them one after another on one connection as its
    // transfers of one run; with `askSignatureFirst` each is preceded by the request of the
    // file's signature that the agent makes first (answered "not found" for a new file). False
    // when a request could not be made.
    bool prepareWriteFiles(int count, std::size_t bytes, const std::string& folder = "/small",
                           bool askSignatureFirst = false) {
        std::mt19937_64 random(2);
        const std::string config = scratch_.file("writeFiles.config");
        std::ofstream out(config);
        bool first = true;
        // A transfer of the configuration; `body` is kept in a file of that name.
        auto transfer = [&](STVSOAPRequest&& made, const std::string& body, bool mustSucceed) {
            auto prepared = made.URLRequest();
            if (!prepared) return false;
            const std::string host = prepared->url.substr(8, prepared->url.find('/', 8) - 8);
            auto request = STVService::modifyRequestsURL(prepared, "c1");
            if (!request) return false;
            std::ofstream(scratch_.file(body), std::ios::binary) << request->body;
            if (!first) out << "next\n";
            first = false;
            out << "url = \"" << request->url << "\"\n"
                << "data-binary = \"@" << scratch_.file(body) << "\"\n"
                << "output = \"/dev/null\"\n"
                << "cacert = \"" << service_.caFile() << "\"\n"
                << "cert = \"" << scratch_.file("c1.crt") << "\"\n"
                << "key = \"" << scratch_.file("c1.key") << "\"\n"
                << "connect-to = \"c1." << host << ":443:" << service_.connectTo(host) << "\"\n";
            if (mustSucceed) out << "fail\n";
            for (const auto& [name, value] : request->headers)
                if (name != "Content-Length")
                    out << "header = \"" << name << ": " << value << "\"\n";
            return true;
        };
        const auto modified = FileDate::now();
        for (int i = 0; i < count; ++i) {
            const std::string path = folder + "/file-" + std::to_string(i);
            Base64::Bytes data(bytes);
            for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
            if (askSignatureFirst &&
                !transfer(STVReadRsyncHashRequest(deviceId_, path, static_cast<std::int64_t>(bytes),
                                                  modified),
                          "signature" + std::to_string(i), false))
                return false;
            if (!transfer(STVWriteFileRequest(deviceId_, path, modified, data, std::nullopt),
                          "writeFile" + std::to_string(i), true))
                return false;
        }
        curl_ = {"curl", "--silent", "--show-error", "--config", config};
        return static_cast<bool>(out.flush());
    }
    // How many files the service holds for the device.
    std::size_t filesHeld() {
        auto state = service_.command({{"command", "state"}, {"clientId", "c1"}});
        std::size_t held = 0;
        for (const auto& [id, device] : state["devices"].items()) {
            for (const auto& [path, file] : device["files"].items())
                held += file.value("folder", false) ? 0 : 1;
        }
        return held;
    }
    bool sendRequest(double* cpuSeconds) { return runProgram(curl_, cpuSeconds); }

  private:
    ScratchFolder scratch_;
    testsupport::TestServiceProcess service_;
    STVService requests_{STVService::Scheduling{}};
    std::shared_ptr<service_testing::TestClient> client_;
    std::string deviceId_;
    Base64::Bytes content_;
    std::vector<std::string> curl_;
};

Upload& upload() {
    static Upload upload;
    return upload;
}

// At the user's full share (arg 100) chunks hold a second's worth of the measured throughput,
// at 40% (arg 40) less, and each request of a chunk still occupies the connection for a
// second: a full share must not be slower than a smaller one.
void BM_WholeFileUpload(benchmark::State& state) {
    if (!upload().ready()) return state.SkipWithError("the test service did not start");
    const auto share = state.range(0);
    STVBandwidthLimiter::sharedBandwidthLimiter().setBandwidthMultiplier(
        static_cast<double>(share) / 100.0);
    int made = 0;
    for (auto _ : state) {
        if (!upload().uploadAs("/upload" + std::to_string(share) + "-" + std::to_string(++made)))
            return state.SkipWithError("the upload failed");
    }
    STVBandwidthLimiter::sharedBandwidthLimiter().setBandwidthMultiplier(1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    if (share == 100) {
        figures::speedAgainstAsBaseline(state, "whole-file upload, 256 MiB",
                                        "one writeTransaction request",
                                        "whole-file upload at the full share");
    } else {
        // The figure is the full share's time over this one's: at most 1 when the full share
        // is not the slower.
        figures::speedAgainst(state, "whole-file upload, 256 MiB, at a 40% share",
                              "whole-file upload at the full share", "<= 1");
    }
}
BENCHMARK(BM_WholeFileUpload)->Arg(100)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WholeFileUpload)->Arg(40)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_OneWriteTransactionRequest(benchmark::State& state) {
    if (!upload().ready()) return state.SkipWithError("the test service did not start");
    int made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!upload().prepareRequestFor("/request" + std::to_string(++made)))
            return state.SkipWithError("no transaction");
        state.ResumeTiming();
        if (!upload().sendRequest()) return state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    figures::baseline(state, "one writeTransaction request");
}
BENCHMARK(BM_OneWriteTransactionRequest)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

namespace {

// Small files written by curl alone, one writeFile request each, on one connection: the work the
// agent's backup of the same files cannot do without. benchmarks/backup.sh runs it beside the
// agent with STOVARI_CURL_FILES and STOVARI_CURL_FILE_BYTES (defaults 5,000 and 512) and
// reads its time and the counter cpu_seconds, curl's CPU time.
void BM_SmallFilesByCurl(benchmark::State& state) {
    if (!upload().ready()) return state.SkipWithError("the test service did not start");
    const char* files = getenv("STOVARI_CURL_FILES");
    const char* bytes = getenv("STOVARI_CURL_FILE_BYTES");
    const int count = files ? atoi(files) : 5000;
    const std::size_t size = bytes ? static_cast<std::size_t>(atoll(bytes)) : 512;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!upload().prepareWriteFiles(count, size)) return state.SkipWithError("no requests");
        state.ResumeTiming();
        double seconds = 0;
        if (!upload().sendRequest(&seconds)) return state.SkipWithError("curl failed");
        cpu += seconds;
    }
    state.counters["cpu_seconds"] = cpu / static_cast<double>(state.iterations());
    figures::baseline(state, "writeFile requests by curl");
}
BENCHMARK(BM_SmallFilesByCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The rows that new files must leave in a device database with the agent's settings, written
// with plain statements: each burst of a folder's files stored in one durable commit (the
// folder's row, each file's row and its "Created" journal row), then each file settled once it
// has travelled (its row brought up to date and its journal row removed), a durable commit each.
void writeRowsOfNewFiles(STVDeviceDatabaseConnection& connection, int count, std::size_t bytes) {
    using benchmark_database::kDeviceID;
    PlainStatement insertRow(handleOf(connection), kPlainFileInsert);
    PlainStatement insertJournal(handleOf(connection), kPlainJournalInsert);
    PlainStatement settleRow(handleOf(connection),
                             "UPDATE file SET md5 = ?, size = ?, modify_date = ?, synchronized = "
                             "? WHERE file_id = ?");
    PlainStatement removeJournalRow(handleOf(connection),
                                    "DELETE FROM eventjournal WHERE eventjournal_id = ?;");
    const std::string md5(32, 'a');
    constexpr int kPerFolder = 100;
    for (int start = 0; start < count; start += kPerFolder) {
        const int end = std::min(count, start + kPerFolder);
        std::vector<std::pair<std::string, std::string>> journalled;  // file id, journal row id
        const std::string folderID = STVFileTools::getUUID();
        const std::string folderName = "folder-" + std::to_string(start / kPerFolder);
        insertRow.exec("BEGIN IMMEDIATE");
        insertNewFileRow(insertRow, folderID, kNilFileID, kDeviceID, true, folderName,
                         DBFormat::dbFormat(FileDate::now()), 4096);
        for (int i = start; i < end; ++i) {
            const std::string id = STVFileTools::getUUID();
            const std::string name = "file-" + std::to_string(i);
            const std::string date = DBFormat::dbFormat(FileDate::now());
            insertNewFileRow(insertRow, id, folderID, kDeviceID, false, name, date,
                             static_cast<sqlite3_int64>(bytes));
            const std::string journalID = STVFileTools::getUUID();
            const std::string path = "/" + folderName + "/" + name;
            insertJournalRow(insertJournal, journalID, kEventTypeCreated, date, id, path);
            journalled.emplace_back(id, journalID);
        }
        insertRow.exec("COMMIT");
        for (const auto& [id, journalID] : journalled) {
            const std::string date = DBFormat::dbFormat(FileDate::now());
            insertRow.exec("BEGIN IMMEDIATE");
            settleRow.text(1, md5);
            sqlite3_bind_int64(*settleRow, 2, static_cast<sqlite3_int64>(bytes));
            settleRow.text(3, date);
            settleRow.text(4, date);
            settleRow.text(5, id);
            settleRow.run();
            removeJournalRow.text(1, journalID);
            removeJournalRow.run();
            insertRow.exec("COMMIT");
        }
    }
}

// The least the agent's backup of new small files could take: its two requests for each file
// (the signature of the service's copy, "not found" for a new file, then the file written) sent
// by curl one after another on one connection, plus the rows each file must leave
// (writeRowsOfNewFiles). The time and the counter cpu_seconds are the two parts' sums.
// benchmarks/backup.sh runs it beside the agent with STOVARI_CURL_FILES and
// STOVARI_CURL_FILE_BYTES, and STOVARI_FLOOR_FOLDER, a folder on the volume that holds the
// agent's device database, for the rows' database (a folder of its own by default).
void BM_SmallFilesFloor(benchmark::State& state) {
    if (!upload().ready()) return state.SkipWithError("the test service did not start");
    const char* files = getenv("STOVARI_CURL_FILES");
    const char* bytes = getenv("STOVARI_CURL_FILE_BYTES");
    const char* folder = getenv("STOVARI_FLOOR_FOLDER");
    const int count = files ? atoi(files) : 5000;
    const std::size_t size = bytes ? static_cast<std::size_t>(atoll(bytes)) : 512;
    ScratchFolder scratch;
    const std::string database =
        (folder ? std::string(folder) : scratch.path()) + "/Stovari-Account-FLOOR.db";
    double cpu = 0;
    int made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t heldBefore = upload().filesHeld();
        if (!upload().prepareWriteFiles(count, size, "/floor" + std::to_string(++made), true))
            return state.SkipWithError("no requests");
        auto connection = benchmark_database::withDevice(database);
        if (!connection) return state.SkipWithError("no database");
        connection->fileHandler()->addFiles({benchmark_database::row(std::nullopt, "", true, 1)});
        state.ResumeTiming();
        double seconds = 0;
        if (!upload().sendRequest(&seconds)) return state.SkipWithError("curl failed");
        const double before = threadCPUSeconds();
        writeRowsOfNewFiles(*connection, count, size);
        cpu += seconds + threadCPUSeconds() - before;
        state.PauseTiming();
        const bool settled = connection->eventJournalHandler()->eventCount() == 0 &&
                             connection->fileHandler()->fileCount() == count;
        const bool held = upload().filesHeld() == heldBefore + static_cast<std::size_t>(count);
        connection.reset();
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(database + suffix);
        state.ResumeTiming();
        if (!settled) return state.SkipWithError("rows missing");
        if (!held) return state.SkipWithError("the service does not hold every file");
    }
    state.counters["cpu_seconds"] = cpu / static_cast<double>(state.iterations());
    figures::baseline(state, "the least the backup of new small files takes");
}
BENCHMARK(BM_SmallFilesFloor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
