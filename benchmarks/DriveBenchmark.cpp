// The virtual drive mounted on a folder against the local test service: a file of 64 MiB and one
// of 256 MiB written and read sequentially through the mount, beside the same bytes stored and
// fetched straight through the drive's own service client in 512 KiB pieces (fetched four
// ranges at a time, as the mount's reads and readahead have them), in the same run, each the
// median of three (the figure is the client's time over the mount's: near 1, the file system
// adds little), except the 256 MiB write: three rounds of its store and its write in turn, each
// round a figure with the load average beside it; and `ls -R` of 2,000
// entries on a fresh mount (cold) and again on the same mount (warm), beside the same listing
// made folder by folder through the service client; `tar x` of a tree of 200 files beside
// `cp -a` of the same tree (tar writes 10 KiB at a time, cp 128 KiB); and 1 MiB written at
// random places of a stored file in 4 KiB writes beside the same in 64 KiB writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchmarkFigures.h"
#include "RunProgram.h"
#include "ScratchFolder.h"
#include "agent/client/Base64.h"
#include "drive/DriveService.h"
#include "drive/FSFile.h"
#include "drive/FSObject.h"
#include "drive/FixedClient.h"
#include "drive/RemoteCall.h"
#include "integration/ServiceFixture.h"
#include "platform/RunLoop.h"
#include "support/MountedDrive.h"

namespace {

// The service closes a connection left idle for a while, and the next request on it fails
// once: the direct requests try twice, as the drive's reads do.
template <typename T, typename Send>
RemoteReply<T> twice(Send send) {
    RemoteReply<T> reply = nodeRequest<T>(send);
    return reply.succeeded() ? reply : nodeRequest<T>(send);
}

// The sizes measured, in MiB.
constexpr std::int64_t kSizes[] = {64, 256};
constexpr std::size_t kLargestSize = 256u << 20;
constexpr std::size_t bytesOf(std::int64_t mib) {
    return static_cast<std::size_t>(mib) << 20;
}
constexpr std::size_t kPiece = 524288;
// The ranges a sequential read through the mount has in flight: the two halves of each 1 MiB
// read and as many again that the kernel's readahead (512 KiB, the drive's largest transfer)
// asks for ahead of it.
constexpr std::size_t kRangesInFlight = 4;
constexpr std::size_t kBlock = 1u << 20;
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 99;  // with the folders, 2,000 entries
// The copied tree: 4 folders of 50 files, of 1, 8, 40 and 200 KiB in turn (12 MiB).
constexpr int kCopiedFolders = 4;
constexpr int kCopiedFiles = 50;
constexpr std::size_t kCopiedSizes[] = {1024, 8192, 40960, 204800};
// Random writes: 1 MiB in all, at places of a stored file of 8 MiB.
constexpr std::size_t kRandomTotal = 1u << 20;
constexpr std::size_t kRandomFileSize = 8u << 20;

using Client = std::shared_ptr<STVClient>;
using Text = std::optional<std::string>;

// One test service with the drive device, the client's identity for direct requests and 256 MiB
// of random bytes; a smaller file holds the first of them.
class Drive {
  public:
    Drive() {
        if (!service_.isRunning()) return;
        STVNetworkTool::useSettings(service_testing::settingsFor(service_));
        service_.command({{"command", "addDevice"},
                          {"clientId", "c1"},
                          {"deviceId", "drive-1"},
                          {"name", "(s:) drive"},
                          {"type", "WINDOWS_SYSTEM"}});
        auto issued = service_.command({{"command", "issueClient"}, {"clientId", "c1"}});
        auto client = std::make_shared<FixedClient>(
            "c1", platform::Identity::createWithPEM(issued.value("certificate", ""),
                                                    issued.value("privateKey", "")));
        FSObject::Environment environment;
        environment.service = &DriveService::defaultService();
        environment.currentClient = [client] { return client; };
        environment.wake = [] { DriveService::networkRunLoop().wakeUp(); };
        FSObject::setEnvironment(environment);
        std::mt19937_64 random(1);
        content_.resize(kLargestSize);
        for (std::size_t i = 0; i + 8 <= content_.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(&content_[i], &word, 8);
        }
        // Stored before the mount, which has not listed the folder yet: the mount finds them.
        stored_ = std::all_of(std::begin(kSizes), std::end(kSizes), [&](std::int64_t mib) {
            return storeDirectly("/read" + std::to_string(mib), bytesOf(mib)) &&
                   storeDirectly("/fetch" + std::to_string(mib), bytesOf(mib));
        });
        mount_ = std::make_unique<testsupport::MountedDrive>(service_, scratch_.path());
    }

    std::string why() const {
        if (!service_.isRunning()) return "the test service did not start";
        return mount_->why();
    }
    bool ready() const { return service_.isRunning() && mount_->mounted(); }
    // "/read<MiB>" and "/fetch<MiB>" hold the first bytes of each size.
    bool stored() const { return stored_; }
    testsupport::MountedDrive& mount() { return *mount_; }
    testsupport::TestServiceProcess& service() { return service_; }
    const Base64::Bytes& content() const { return content_; }

    // Stores the first `size` bytes as `path` in one "SPARSE" transaction of 512 KiB chunks.
    // Each chunk after the first waits the processing time the service answered for the one
    // before, as every client of the service does (the drive too: at most FSFile::kLongestPause).
    bool storeDirectly(const std::string& path, std::size_t size) {
        auto created =
            nodeRequest<Text>([&](STVService& service, Client client, auto ok, auto fail) {
                return service.createTransaction(client, ok, fail, "drive-1", path, FileDate::now(),
                                                 "SPARSE", std::nullopt);
            });
        if (!created.succeeded() || !*created.value) return false;
        std::string id = **created.value;
        std::chrono::milliseconds pause{0};
        for (std::size_t offset = 0; offset < size; offset += kPiece) {
            std::this_thread::sleep_for(pause);
            Base64::Bytes piece(content_.begin() + static_cast<std::ptrdiff_t>(offset),
                                content_.begin() + static_cast<std::ptrdiff_t>(offset + kPiece));
            auto chunk = nodeRequest<std::int64_t>(
                [&](STVService& service, Client client, auto ok, auto fail) {
                    return service.writeTransaction(client, ok, fail, id,
                                                    static_cast<std::int64_t>(offset), piece);
                });
            if (!chunk.succeeded()) return false;
            pause = std::clamp(std::chrono::milliseconds(*chunk.value),
                               std::chrono::milliseconds(0), FSFile::kLongestPause);
        }
        auto committed =
            nodeRequest<Text>([&](STVService& service, Client client, auto ok, auto fail) {
                return service.commitTransaction(client, ok, fail, id);
            });
        return committed.succeeded();
    }

    // Fetches the first `size` bytes of `path` in 512 KiB ranges, kRangesInFlight of them at a
    // time as the mount has them (a read of 1 MiB asks for two ranges at once and the kernel's
    // readahead for the next ones); the bytes fetched, short when a range failed.
    std::size_t fetchDirectly(const std::string& path, std::size_t size) {
        std::atomic<std::size_t> fetched{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> fetchers;
        for (std::size_t first = 0; first < kRangesInFlight; ++first) {
            fetchers.emplace_back([&, first] {
                for (std::size_t offset = first * kPiece; !failed && offset < size;
                     offset += kRangesInFlight * kPiece) {
                    auto range = nodeRequest<STVFileModel>(
                        [&](STVService& service, Client client, auto ok, auto fail) {
                            return service.readFileWithClient(client, ok, fail, "drive-1", path,
                                                              static_cast<std::int64_t>(offset),
                                                              kPiece);
                        });
                    if (!range.succeeded() || !range.value->data()) {
                        failed = true;
                        return;
                    }
                    fetched += range.value->data()->size();
                }
            });
        }
        for (auto& fetcher : fetchers) fetcher.join();
        return failed ? 0 : fetched.load();
    }

    // Writes the first `size` bytes into the mount as `path` in 1 MiB blocks.
    bool writeThroughMount(const std::string& path, std::size_t size) {
        int fd = open(mount_->at(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        bool written = true;
        for (std::size_t offset = 0; written && offset < size; offset += kBlock)
            written = write(fd, content_.data() + offset, kBlock) == static_cast<ssize_t>(kBlock);
        return close(fd) == 0 && written;
    }

    // Reads `path` through the mount in 1 MiB blocks; the bytes read.
    std::size_t readThroughMount(const std::string& path) {
        int fd = open(mount_->at(path).c_str(), O_RDONLY);
        if (fd < 0) return 0;
        std::vector<char> block(kBlock);
        std::size_t total = 0;
        for (ssize_t n; (n = read(fd, block.data(), block.size())) > 0;)
            total += static_cast<std::size_t>(n);
        close(fd);
        return total;
    }

    // The names listed under `folder` and every folder below it through the service client,
    // one listing request a folder, as `ls -R` asks for them; false when a listing fails.
    bool listDirectly(const std::string& folder, std::size_t& entries) {
        auto listed = twice<std::vector<STVFileInfoModel>>(
            [&](STVService& service, Client client, auto ok, auto fail) {
                return service.getFileListWithClient(client, ok, fail, "drive-1", folder);
            });
        if (!listed.succeeded()) return false;
        for (const STVFileInfoModel& file : *listed.value) {
            ++entries;
            if (file.fileType() == "Folder" &&
                !listDirectly(folder + "/" + file.fileName().value_or(""), entries))
                return false;
        }
        return true;
    }

    // 20 folders of 99 files each, made once on the service.
    bool makeTree() {
        if (treeMade_) return true;
        for (int folder = 0; folder < kFolders; ++folder) {
            std::string name = "/tree/d" + std::to_string(folder);
            auto made =
                nodeRequest<bool>([&](STVService& service, Client client, auto ok, auto fail) {
                    return service.createFolderWithClient(client, ok, fail, "drive-1", name);
                });
            if (!made.succeeded()) return false;
            for (int file = 0; file < kFilesPerFolder; ++file)
                service_.command({{"command", "putFile"},
                                  {"clientId", "c1"},
                                  {"deviceId", "drive-1"},
                                  {"path", name + "/f" + std::to_string(file)},
                                  {"data", ""}});
        }
        treeMade_ = true;
        return true;
    }
    // The tree that cp -a and tar x copy, made once in the scratch folder, and its archive;
    // false when they could not be made.
    bool makeCopiedTree() {
        if (copiedTreeMade_) return true;
        const std::string tree = scratch_.file("copied");
        std::size_t next = 0;
        for (int folder = 0; folder < kCopiedFolders; ++folder) {
            const std::string name = tree + "/d" + std::to_string(folder);
            std::filesystem::create_directories(name);
            for (int file = 0; file < kCopiedFiles; ++file) {
                std::size_t size = kCopiedSizes[file % std::size(kCopiedSizes)];
                std::ofstream out(name + "/f" + std::to_string(file), std::ios::binary);
                out.write(reinterpret_cast<const char*>(content_.data()) + next, size);
                next += size;
                if (!out) return false;
            }
        }
        copiedTreeMade_ =
            runProgram({"tar", "-C", tree, "-cf", scratch_.file("copied.tar"), "."}) &&
            storeDirectly("/random", kRandomFileSize);
        return copiedTreeMade_;
    }
    std::string copiedTree() const { return scratch_.file("copied"); }
    std::string copiedArchive() const { return scratch_.file("copied.tar"); }

    // Writes kRandomTotal bytes through the mount into "/random" in writes of `size` at random
    // places (multiples of `size`), then closes it; false when a write or the close failed.
    bool writeAtRandom(std::size_t size) {
        static std::mt19937_64 random(2);
        int fd = open(mount_->at("/random").c_str(), O_WRONLY);
        if (fd < 0) return false;
        bool written = true;
        for (std::size_t done = 0; written && done < kRandomTotal; done += size) {
            off_t at = static_cast<off_t>(random() % (kRandomFileSize / size) * size);
            written = pwrite(fd, content_.data() + done, size, at) == static_cast<ssize_t>(size);
        }
        return close(fd) == 0 && written;
    }

    // A fresh mount, with nothing cached.
    void remount() {
        mount_.reset();
        mount_ = std::make_unique<testsupport::MountedDrive>(service_, scratch_.path());
    }

  private:
    ScratchFolder scratch_;
    testsupport::TestServiceProcess service_;
    Base64::Bytes content_;
    std::unique_ptr<testsupport::MountedDrive> mount_;
    bool treeMade_ = false;
    bool copiedTreeMade_ = false;
    bool stored_ = false;
};

// `ls -R` of a folder of the mount, its listing thrown away; true when it succeeded.
bool listTree(const std::string& folder) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("ls", "ls", "-R", folder.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Drive& drive() {
    static Drive drive;
    return drive;
}

// Each size three times; the figures are the medians.
void sizes(benchmark::internal::Benchmark* benchmark) {
    for (const auto mib : kSizes) benchmark->Arg(mib);
    benchmark->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
}

std::string sized(const char* what, const benchmark::State& state) {
    return std::string(what) + ", " + std::to_string(state.range(0)) + " MiB";
}

// Writes `size` bytes through the mount, or stores them through the client, once an iteration,
// each time under a new name.
void writeEach(benchmark::State& state, std::size_t size) {
    static int made = 0;
    for (auto _ : state)
        if (!drive().writeThroughMount("/written" + std::to_string(++made), size))
            return state.SkipWithError("the write through the mount failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
void storeEach(benchmark::State& state, std::size_t size) {
    static int made = 0;
    for (auto _ : state)
        if (!drive().storeDirectly("/stored" + std::to_string(++made), size))
            return state.SkipWithError("the direct store failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

std::string loadAverage() {
    const auto load = figures::oneMinuteLoad();
    if (!load) return "load unknown";
    char text[32];
    std::snprintf(text, sizeof text, "load %.1f", *load);
    return text;
}

void BM_DriveWrite(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    writeEach(state, bytesOf(state.range(0)));
    figures::speedAgainst(state, sized("sequential write through the drive", state),
                          sized("drive client store", state), ">= 0.7");
}
BENCHMARK(BM_DriveWrite)
    ->Arg(64)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

void BM_DriveClientStore(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    storeEach(state, bytesOf(state.range(0)));
    figures::baseline(state, sized("drive client store", state));
}
BENCHMARK(BM_DriveClientStore)
    ->Arg(64)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

// The largest write moves with the machine's load more than the smaller: its store and its
// write through the mount take turns, one of each a round, and each round is a figure of its
// own with the load average beside it.
constexpr int kLargestWriteRounds = 3;
std::string largestStore(int round) {
    return "drive client store, 256 MiB, round " + std::to_string(round);
}
std::string& largestStoreLoad(int round) {
    static std::string loads[kLargestWriteRounds + 1];
    return loads[round];
}

void BM_DriveClientStoreRound(benchmark::State& state, int round) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    largestStoreLoad(round) = loadAverage();
    storeEach(state, kLargestSize);
    figures::baseline(state, largestStore(round));
}

void BM_DriveWriteRound(benchmark::State& state, int round) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    const std::string load = loadAverage();
    writeEach(state, kLargestSize);
    figures::speedAgainst(state,
                          "sequential write through the drive, 256 MiB, round " +
                              std::to_string(round) + " (" + load + ", the store's " +
                              largestStoreLoad(round) + ")",
                          largestStore(round), ">= 0.7");
}

const bool largestWriteRegistered = [] {
    for (int round = 1; round <= kLargestWriteRounds; ++round) {
        const std::string suffix = "/256/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_DriveClientStore" + suffix).c_str(),
                                     BM_DriveClientStoreRound, round)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_DriveWrite" + suffix).c_str(), BM_DriveWriteRound, round)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return true;
}();

void BM_DriveRead(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().stored()) return state.SkipWithError("no file to read");
    const std::size_t size = bytesOf(state.range(0));
    for (auto _ : state)
        if (drive().readThroughMount("/read" + std::to_string(state.range(0))) != size)
            return state.SkipWithError("the read through the mount failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    figures::speedAgainst(state, sized("sequential read through the drive", state),
                          sized("drive client fetch", state), ">= 0.7");
}
BENCHMARK(BM_DriveRead)->Apply(sizes);

void BM_DriveClientFetch(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().stored()) return state.SkipWithError("no file to fetch");
    const std::size_t size = bytesOf(state.range(0));
    for (auto _ : state)
        if (drive().fetchDirectly("/fetch" + std::to_string(state.range(0)), size) != size)
            return state.SkipWithError("the direct fetch failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    figures::baseline(state, sized("drive client fetch", state));
}
BENCHMARK(BM_DriveClientFetch)->Apply(sizes);

void BM_DriveClientListTree(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeTree()) return state.SkipWithError("the tree could not be made");
    for (auto _ : state) {
        std::size_t entries = 0;
        if (!drive().listDirectly("/tree", entries) ||
            entries != static_cast<std::size_t>(kFolders * (kFilesPerFolder + 1)))
            return state.SkipWithError("the listing through the client failed");
    }
    figures::baseline(state, "listing of 2,000 entries through the drive client");
}
BENCHMARK(BM_DriveClientListTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DriveListColdTree(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeTree()) return state.SkipWithError("the tree could not be made");
    for (auto _ : state) {
        state.PauseTiming();
        drive().remount();
        if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
        state.ResumeTiming();
        if (!listTree(drive().mount().at("/tree"))) return state.SkipWithError("ls -R failed");
    }
    figures::timeAgainst(state, "ls -R of 2,000 entries, cold",
                         "listing of 2,000 entries through the drive client");
}
BENCHMARK(BM_DriveListColdTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DriveListWarmTree(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeTree()) return state.SkipWithError("the tree could not be made");
    listTree(drive().mount().at("/tree"));
    for (auto _ : state)
        if (!listTree(drive().mount().at("/tree"))) return state.SkipWithError("ls -R failed");
    figures::timeAgainst(state, "ls -R of 2,000 entries, warm",
                         "listing of 2,000 entries through the drive client");
}
BENCHMARK(BM_DriveListWarmTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DriveCopyTree(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeCopiedTree()) return state.SkipWithError("the tree could not be made");
    static int made = 0;
    for (auto _ : state)
        if (!runProgram({"cp", "-a", drive().copiedTree(),
                         drive().mount().at("/cp" + std::to_string(++made))}))
            return state.SkipWithError("cp -a failed");
    figures::baseline(state, "cp -a of 200 files into the drive");
}
BENCHMARK(BM_DriveCopyTree)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_DriveUntarTree(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeCopiedTree()) return state.SkipWithError("the tree could not be made");
    static int made = 0;
    for (auto _ : state) {
        const std::string into = drive().mount().at("/tar" + std::to_string(++made));
        if (!runProgram({"mkdir", into}) ||
            !runProgram({"tar", "-C", into, "-xf", drive().copiedArchive()}))
            return state.SkipWithError("tar x failed");
    }
    figures::timeAgainst(state, "tar x of 200 files into the drive",
                         "cp -a of 200 files into the drive", "<= 1.5");
}
BENCHMARK(BM_DriveUntarTree)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

void BM_DriveRandomWrites64KiB(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeCopiedTree()) return state.SkipWithError("no file to write into");
    for (auto _ : state)
        if (!drive().writeAtRandom(65536)) return state.SkipWithError("a write failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRandomTotal));
    figures::baseline(state, "1 MiB in random 64 KiB writes");
}
BENCHMARK(BM_DriveRandomWrites64KiB)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

void BM_DriveRandomWrites4KiB(benchmark::State& state) {
    if (!drive().ready()) return state.SkipWithError(drive().why().c_str());
    if (!drive().makeCopiedTree()) return state.SkipWithError("no file to write into");
    for (auto _ : state)
        if (!drive().writeAtRandom(4096)) return state.SkipWithError("a write failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRandomTotal));
    figures::speedAgainst(state, "1 MiB in random 4 KiB writes", "1 MiB in random 64 KiB writes");
}
BENCHMARK(BM_DriveRandomWrites4KiB)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
