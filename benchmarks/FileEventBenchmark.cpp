// File events: 100,000 files made in a watched tree of 1,000 folders, seen through the whole
// pipeline (stream, collector, reordering queue, decoder) beside a bare inotify read loop on the
// same tree in the same run; and the memory the watches of 10,000 folders take.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/watch/STVAppleFSEventQueue.h"
#include "agent/watch/STVAppleFSEventWatcher.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/FileEventStream.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopScheduler.h"

#include "ScratchFolder.h"

namespace {

// Measures how fast newly made files are reported as created, and how much memory watching a large
// tree takes. The speed benchmark builds one tree and runs two readers over it in turn: first
// bareLoop, which reads inotify directly, then pipeline, which sets up the watcher on three
// threads and polls a Counter that the watcher calls back. In both, the watches are set up before
// a writer thread starts making files, and the clock stops before that thread is joined. The
// memory benchmark makes no files: it compares heap and resident size before and after a stream
// starts.
constexpr int kTopFolders = 10;
constexpr int kFoldersEach = 100;  // 1,000 folders below the top ones
constexpr int kFilesEach = 100;    // 100,000 files
// 10 × 100 × 100 = 100,000: the count at which both readers stop, so it must equal what makeFiles
// creates.
constexpr int kFiles = kTopFolders * kFoldersEach * kFilesEach;
constexpr int kMemoryFolders = 10000;

using Clock = std::chrono::steady_clock;

// Lists each top folder ahead of its own subfolders and leaves `root` itself out: 10 and 100 give
// 10 + 1,000 = 1,010 paths. `root` must exist already, since create_directory makes one level only
// and throws when the parent is absent.
std::vector<std::string> makeTree(const std::string& root, int top, int each) {
    std::vector<std::string> folders;
    for (int t = 0; t < top; ++t) {
        const auto parent = root + "/t" + std::to_string(t);
        std::filesystem::create_directory(parent);
        folders.push_back(parent);
        for (int f = 0; f < each; ++f) {
            folders.push_back(parent + "/f" + std::to_string(f));
            std::filesystem::create_directory(folders.back());
        }
    }
    return folders;
}

// Makes kFilesEach empty files in every leaf folder, named with `tag`.
void makeFiles(const std::vector<std::string>& folders, const std::string& tag) {
    for (const auto& folder : folders) {
        // Leaf folders are told by "/f" in the path: /t3/f7 is filled, /t3 is skipped.
        if (folder.find("/f") == std::string::npos) continue;
        for (int i = 0; i < kFilesEach; ++i) {
            // Without O_EXCL an existing file is simply opened and raises no IN_CREATE, so each
            // run over the same tree needs a `tag` of its own.
            const int fd = ::open((folder + "/" + tag + std::to_string(i)).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
}

// The second field of statm is the resident size in pages: 2,500 pages of 4,096 bytes give
// 10,240,000. A file that cannot be opened or read gives 0.
long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Seconds until every file made is read as created by a plain inotify loop; -1 on overflow.
double bareLoop(const std::vector<std::string>& folders) {
    const int fd = inotify_init1(IN_CLOEXEC);
    // An inotify watch covers one folder and not those below it, so every folder is added, and
    // before the writer starts, or early creations would go unseen.
    for (const auto& folder : folders) {
        inotify_add_watch(fd, folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
    }
    const auto start = Clock::now();
    // Files are made while this thread reads, because the kernel's event queue is bounded and
    // would overflow if it were read only afterwards.
    std::thread writer([&] { makeFiles(folders, "bare"); });
    int created = 0;
    bool overflow = false;
    // The alignment makes the cast to inotify_event valid for the first record; the kernel pads
    // names so that later records stay aligned too.
    alignas(inotify_event) char buffer[64 * 1024];
    while (created < kFiles && !overflow) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->mask & IN_CREATE) ++created;
            if (event->mask & IN_Q_OVERFLOW) overflow = true;
            // Records vary in length: `len` counts the name with its padding, and is 0 when there
            // is no name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Joined after an overflow as well, since destroying a joinable std::thread ends the program.
    writer.join();
    close(fd);
    return overflow ? -1 : seconds;
}

// Counts the files the decoder reports as created, and anything it reports as lost.
class Counter : public IAppleFSEventWatcherDelegate {
  public:
    unsigned takenCallbacks() const override { return 0xFFF; }
    void didDetectThatFileWasCreated(STVAppleFSEventWatcher*, const std::string& path,
                                     bool) override {
        // The lock guards the set alone. A path reported twice is counted once, so repeats cannot
        // bring the count to kFiles early.
        std::lock_guard lock(mutex_);
        if (created_.insert(path).second) ++count;
    }
    void didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                             const std::string&, bool) override {
        ++dropped;
    }
    // Atomic because pipeline polls both counts from its own thread without taking the mutex.
    std::atomic<int> count{0};
    std::atomic<int> dropped{0};

  private:
    std::mutex mutex_;
    std::unordered_set<std::string> created_;
};

struct PipelineResult {
    double seconds;
    int seen;
    int dropped;
};

// The queue's thread's scheduler, its time one hold ahead.
class AheadByTheHold : public platform::RunLoopScheduler {
  public:
    using RunLoopScheduler::RunLoopScheduler;
    // The cast keeps the sum a Clock::time_point, whatever unit kHoldTime is given in.
    Clock::time_point now() const override {
        return RunLoopScheduler::now() +
               std::chrono::duration_cast<Duration>(STVAppleFSEventQueue::kHoldTime);
    }
};

PipelineResult pipeline(const std::string& root, const std::vector<std::string>& folders) {
    std::vector<std::shared_ptr<STVSimpleActiveThreadManager>> managers;
    for (int i = 0; i < 3; ++i) {
        managers.push_back(std::make_shared<STVSimpleActiveThreadManager>());
        managers.back()->start();
    }
    // Declared before the watcher, which is handed its plain address, so that it outlives the
    // watcher.
    Counter counter;
    auto watcher = STVAppleFSEventWatcher::create();
    watcher->setAppleFSEventWatcherDelegate(&counter);
    watcher->setThreadContainer(managers[0]->threadContainer());
    watcher->setFsEventQueueThreadContainer(managers[1]->threadContainer());
    watcher->setFsEventCollectorThreadContainer(managers[2]->threadContainer());
    watcher->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
    // Throughput, not the hold: time one hold ahead makes every event due as it is queued.
    const auto queueLoop = managers[1]->threadContainer()->runLoop();
    watcher->eventCollector()->eventQueue()->setScheduler(
        std::make_shared<AheadByTheHold>(*queueLoop));
    watcher->setupFSEventsWithPaths({root}, 0x17, 0.0);
    watcher->eventCollector()->performSelector([] {}, true);

    const auto start = Clock::now();
    std::thread writer([&] { makeFiles(folders, "piped"); });
    // Ends the wait when events go missing without a drop being reported; the count would then
    // never reach kFiles.
    const auto limit = start + std::chrono::seconds(120);
    while (counter.count < kFiles && counter.dropped == 0 && Clock::now() < limit) {
        // Polling can add about 200 microseconds to the time, some 0.02 percent of a one-second
        // run.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    // The watcher goes while its three threads still run; they are stopped only afterwards.
    watcher.reset();
    for (auto& manager : managers) manager->stop();
    return {seconds, counter.count.load(), counter.dropped.load()};
}

void BM_FileEventsThroughThePipeline(benchmark::State& state) {
    for (auto _ : state) {
        ScratchFolder scratch;
        const auto root = scratch.path() + "/watched";
        std::filesystem::create_directory(root);
        auto folders = makeTree(root, kTopFolders, kFoldersEach);
        // makeTree leaves the root out, so it is added here for bareLoop to watch, 1,011 folders
        // in all; makeFiles passes over it.
        folders.insert(folders.begin(), root);

        const double bare = bareLoop(folders);
        const auto result = pipeline(root, folders);

        // An overflow (-1) gives a rate of 0, and the ratio is then 0 instead of a division by
        // zero. With 2 s bare and 4 s piped, the rates are 50,000 and 25,000 and the ratio 0.5.
        const double bareRate = bare > 0 ? kFiles / bare : 0;
        const double pipelineRate = result.seconds > 0 ? kFiles / result.seconds : 0;
        state.counters["bare_files_per_s"] = bareRate;
        state.counters["pipeline_files_per_s"] = pipelineRate;
        state.counters["ratio"] = bareRate > 0 ? pipelineRate / bareRate : 0;
        state.counters["files_lost"] = kFiles - result.seen;
        state.counters["dropped_reports"] = result.dropped;
        std::printf("file events: bare %.0f files/s, pipeline %.0f files/s, ratio %.2f, lost %d\n",
                    bareRate, pipelineRate, bareRate > 0 ? pipelineRate / bareRate : 0,
                    kFiles - result.seen);
    }
}
// Real time, because much of the work is done on other threads. It spans the tree building too, so
// the counters carry the actual figures.
BENCHMARK(BM_FileEventsThroughThePipeline)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FileEventWatchMemory(benchmark::State& state) {
    for (auto _ : state) {
        ScratchFolder scratch;
        // The returned list is dropped at once, so its memory is freed before the first heap
        // reading.
        makeTree(scratch.path(), kMemoryFolders / 100, 99);  // 100 × (1 + 99) folders
        auto& loop = platform::RunLoop::current();
        const long rssBefore = residentBytes();
        const auto heapBefore = mallinfo2().uordblks;
        auto stream = platform::FileEventStream::create(
            {scratch.path()}, platform::FileEventStream::kSinceNow, 0.0, 0x17,
            [](const auto&, const auto&, const auto&, const auto&) {});
        stream->scheduleWithRunLoop(loop, platform::RunLoop::kDefaultMode);
        stream->start();
        // Read while the stream is alive, so that what it holds for its watches is included.
        const double heap = static_cast<double>(mallinfo2().uordblks - heapBefore);
        const double rss = static_cast<double>(residentBytes() - rssBefore);
        // Scales the figures to 10,000 watches: 10,001 watches give a factor of about 0.9999. The
        // lower bound of 1 avoids dividing by zero when nothing is watched.
        const double per =
            10000.0 / static_cast<double>(std::max<std::size_t>(stream->watchCount(), 1));
        state.counters["watches"] = static_cast<double>(stream->watchCount());
        state.counters["heap_bytes_per_10000_folders"] = heap * per;
        state.counters["rss_bytes_per_10000_folders"] = rss * per;
        std::printf("file events: %zu watches, per 10,000 folders: heap +%.0f KiB, RSS +%.0f KiB\n",
                    stream->watchCount(), heap * per / 1024, rss * per / 1024);
        stream.reset();
    }
}
BENCHMARK(BM_FileEventWatchMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
