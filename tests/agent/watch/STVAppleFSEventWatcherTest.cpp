#include "agent/watch/STVAppleFSEventWatcher.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "agent/watch/STVAppleFSEventCollectingOptions.h"
#include "agent/workers/STVSimpleActiveThreadManager.h"
#include "agent/workers/STVThreadContainer.h"
#include "platform/FileEventStream.h"
#include "platform/ManualScheduler.h"
#include "platform/RunLoop.h"
#include "support/Waiting.h"

using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using namespace std::chrono_literals;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr unsigned kAllCallbacks = 0x3FFF;

// Writes every call as one line, with paths relative to the test's folder.
class Recorder : public IAppleFSEventWatcherDelegate {
  public:
    Recorder(std::string folder, unsigned taken = kAllCallbacks,
             const platform::Scheduler* clock = nullptr)
        : folder_(std::move(folder) + "/"), taken_(taken), clock_(clock) {}

    unsigned takenCallbacks() const override { return taken_; }
    void didDetectChangeOfRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                              const std::string& path) override {
        add("root " + relative(path));
    }
    void didDetectThatEventsWereDroppedInRootDirectoryAtPath(STVAppleFSEventWatcher*,
                                                             const std::string& path,
                                                             bool dropped) override {
        add((dropped ? "dropped " : "unknown ") + relative(path));
    }
    void didDetectChangeOfContentsInDirectoryAtPath(STVAppleFSEventWatcher*,
                                                    const std::string& path,
                                                    bool mustRescan) override {
        add("contents " + relative(path) + (mustRescan ? " rescan" : ""));
    }
    void didDetectThatFileWasModified(STVAppleFSEventWatcher*, const std::string& path,
                                      bool isDirectory) override {
        add("modified " + relative(path) + kind(isDirectory));
    }
    void didDetectThatFileWasRemoved(STVAppleFSEventWatcher*, const std::string& path) override {
        add("removed " + relative(path));
    }
    void didDetectThatFileWasCreated(STVAppleFSEventWatcher*, const std::string& path,
                                     bool isDirectory) override {
        add("created " + relative(path) + kind(isDirectory));
    }
    void didDetectThatFileWasRenamedFromPath(STVAppleFSEventWatcher*, const std::string& from,
                                             const std::string& to) override {
        add("renamed " + relative(from) + " " + relative(to));
    }
    void didDetectThatPermissionsHaveBeenChangedForFile(STVAppleFSEventWatcher*,
                                                        const std::string& path) override {
        add("permissions " + relative(path));
    }
    void didDetectThatSomethingHappenedWithExistentFile(STVAppleFSEventWatcher*,
                                                        const std::string& path,
                                                        bool isDirectory) override {
        add("existent " + relative(path) + kind(isDirectory));
    }
    void didDetectThatSomethingHappenedWithInexistentFile(STVAppleFSEventWatcher*,
                                                          const std::string& path) override {
        add("inexistent " + relative(path));
    }
    void didDetectThatFileMightBeRenamedFromPath(STVAppleFSEventWatcher*, const std::string& from,
                                                 const std::string& to) override {
        add("might " + relative(from) + " " + relative(to));
    }
    void didDetectGoodRenamedEventInBrokenSequence(STVAppleFSEventWatcher*,
                                                   const std::string& path) override {
        add("good " + relative(path));
    }
    void didDetectThatFilesWereExchanged(STVAppleFSEventWatcher*, const std::string& first,
                                         const std::string& second) override {
        add("exchanged " + relative(first) + " " + relative(second));
    }
    void didDetectThatItemArrivedAtPath(STVAppleFSEventWatcher*, const std::string& path,
                                        bool isDirectory) override {
        add("arrived " + relative(path) + kind(isDirectory));
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A call repeated right after itself (a change seen twice) counts once.
    std::vector<std::string> collapsed() const {
        std::vector<std::string> result;
        for (const auto& call : calls()) {
            if (result.empty() || result.back() != call) result.push_back(call);
        }
        return result;
    }
    std::vector<TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

  private:
    static std::string kind(bool isDirectory) { return isDirectory ? " dir" : " file"; }
    std::string relative(const std::string& path) const {
        return path.rfind(folder_, 0) == 0 ? path.substr(folder_.size()) : path;
    }
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        if (clock_) times_.push_back(clock_->now());
    }

    const std::string folder_;
    const unsigned taken_;
    const platform::Scheduler* clock_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<TimePoint> times_;
};

void run(const std::string& folder, const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + command).c_str()), 0) << command;
}

constexpr std::uint32_t kSetupWithNoPaths = ~0u;

struct Event {
    const char* path;
    std::uint32_t flags;
    std::uint64_t portion = 0;
    std::uint32_t cookie = 0;
};

struct DecodingCase {
    const char* name;
    const char* fixture;  // shell, in the folder
    std::vector<Event> events;
    std::vector<std::string> expected;
    bool fileLevel = true;
    unsigned taken = kAllCallbacks;
};

}  // namespace

TEST(STVAppleFSEventWatcher, DecodesEventsAndPairsRenames) {
    constexpr std::uint32_t R = 0x800, C = 0x100, D = 0x200, M = 0x1000, DIR = 0x20000,
                            SEEN = platform::FileEventStream::kItemSeen,
                            HERE = platform::FileEventStream::kItemMovedHere;
    const std::vector<DecodingCase> cases = {
        {"a rename pair", "touch b", {{"a", R}, {"b", R}}, {"renamed a b"}},
        {"a pair across portions", "touch b", {{"a", R, 0}, {"b", R, 1}}, {"renamed a b"}},
        {"a second half alone breaks the sequence",
         "touch b c",
         {{"b", R}, {"c", R}},
         {"existent b file", "good c"}},
        {"a first half followed by another change",
         "touch c d",
         {{"a", R}, {"c", M}, {"d", R}},
         {"modified c file", "inexistent a", "good d"}},
        {"a pair in a broken sequence",
         "touch x b",
         {{"x", R}, {"a", R}, {"b", R}},
         {"existent x file", "might a b"}},
        {"a new portion starts unbroken",
         "touch x b",
         {{"x", R, 0}, {"a", R, 1}, {"b", R, 1}},
         {"existent x file", "renamed a b"}},
        {"set-up without paths ends a broken sequence",
         "touch x c",
         {{"x", R}, {"", kSetupWithNoPaths}, {"c", R}},
         {"existent x file", "existent c file"}},
        {"created, modified and a folder",
         "mkdir d",
         {{"d", C | M | DIR}, {"gone", C | M | DIR}},
         {"created d dir", "inexistent gone"}},
        // The disk is not asked again: an item gone since is the delegate's to find.
        {"a creation the stream saw there", "", {{"gone", C | SEEN}}, {"created gone file"}},
        {"removed", "mkdir d", {{"d", D | DIR}, {"gone", D}}, {"existent d dir", "removed gone"}},
        {"modified and permissions",
         "touch f",
         {{"f", M}, {"f", 0x4000}},
         {"modified f file", "permissions f"}},
        {"metadata alone says nothing at file level",
         "touch f",
         {{"f", 0x2000}, {"f", 0x400}, {"f", 0x8000}},
         {}},
        {"metadata at folder level", "", {{"d", 0x2000}}, {"contents d"}, false},
        {"dropped, root changed, mount",
         "",
         {{"r", 0x1 | 0x2}, {"r", 0x20}, {"r", 0x40}},
         {"dropped r", "root r"}},
        {"a mount event still ends a first half", "", {{"a", R}, {"m", 0x40}}, {"inexistent a"}},
        {"the virtual drive's folder, not its siblings",
         "mkdir -p data/Stovari/sDrive/d data/Stovari/sDriveOld",
         {{"data/Stovari/sDrive", M | DIR},
          {"data/Stovari/sDrive/d", C | DIR},
          {"data/Stovari/sDriveOld", C | DIR}},
         {"created data/Stovari/sDriveOld dir"}},
        // Halves with cookies: what arrived from where nothing is watched replaced what was
        // there, whatever its size and date.
        {"the new path's half alone is an arrival",
         "touch b c",
         {{"b", R | HERE, 0, 7}, {"c", M}},
         {"arrived b file", "modified c file"}},
        {"the new path's half alone, to a delegate that takes no arrivals",
         "touch b c",
         {{"b", R | HERE, 0, 7}, {"c", M}},
         {"existent b file", "modified c file"},
         true,
         kAllCallbacks & ~IAppleFSEventWatcherDelegate::kItemArrived},
        {"an old path's half alone, its path taken again by an arrival",
         "touch a c",
         {{"a", R, 0, 7}, {"a", R | HERE, 0, 8}, {"c", M}},
         {"existent a file", "arrived a file", "modified c file"}},
        {"the new path's half alone, gone again",
         "touch c",
         {{"b", R | HERE, 0, 7}, {"c", M}},
         {"modified c file", "inexistent b"}},
        {"callbacks not taken are not made",
         "touch b",
         {{"b", R}, {"c", C}, {"d", 0x20}},
         {"root d"},
         true,
         IAppleFSEventWatcherDelegate::kChangeOfRootDirectory |
             IAppleFSEventWatcherDelegate::kChangeOfContentsInDirectory},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryFolder folder;
        ScopedEnvironment environment;
        environment.set("XDG_DATA_HOME", folder / "data");
        if (*testCase.fixture) run(folder.path(), testCase.fixture);
        Recorder recorder(folder.path(), testCase.taken);
        auto watcher = STVAppleFSEventWatcher::create();
        watcher->setAppleFSEventWatcherDelegate(&recorder);
        // Without threads the stream is not opened; only the decoding mode is set.
        watcher->setupFSEventsWithPaths({folder.path()}, testCase.fileLevel ? 0x17 : 0x05, 0);
        std::uint64_t portion = 0;
        for (const auto& event : testCase.events) {
            if (event.flags == kSetupWithNoPaths) {
                watcher->setupFSEventsWithPaths({}, 0x17, 0);
                continue;
            }
            if (event.portion != portion) watcher->handleChangeOfCurrentPortionOfEvents();
            portion = event.portion;
            watcher->handleAppleFSEvent(
                STVAppleFSEvent(folder / event.path, event.flags, 1, event.portion, event.cookie));
        }
        EXPECT_EQ(recorder.calls(), testCase.expected);
    }
}

namespace {

// The whole pipeline on three threads of its own, on a folder "w" beside a folder "out" that is
// not watched; the queue's time moves only when the test moves it.
class Pipeline {
  public:
    explicit Pipeline(const std::string& fixture, std::size_t pendingEventLimit = 16384)
        : recorder(folder.path(), kAllCallbacks, clock.get()) {
        run(folder.path(), "mkdir w out" + (fixture.empty() ? "" : " && " + fixture));
        for (auto& manager : managers_) manager->start();
        watcher->setAppleFSEventWatcherDelegate(&recorder);
        watcher->setThreadContainer(managers_[0]->threadContainer());
        watcher->setFsEventQueueThreadContainer(managers_[1]->threadContainer());
        watcher->setFsEventCollectorThreadContainer(managers_[2]->threadContainer());
        watcher->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
        watcher->eventCollector()->eventQueue()->setScheduler(clock);
        watcher->eventCollector()->setPendingEventLimit(pendingEventLimit);
        open();
    }
    ~Pipeline() {
        watcher.reset();
        for (auto& manager : managers_) manager->stop();
    }

    // Opens (or reopens) the stream and waits until it runs.
    void open() {
        watcher->setupFSEventsWithPaths({folder / "w"}, 0x17, 0.0);
        collector().performSelector([] {}, true);
    }
    STVAppleFSEventCollector& collector() { return *watcher->eventCollector(); }

    // Moves the clock on in quarter seconds until `count` calls (repeats not counted) came, and
    // then a little further, for any that should not come.
    bool release(std::size_t count) {
        const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        int extra = 20;
        while (extra > 0) {
            if (recorder.collapsed().size() >= count) --extra;
            if (std::chrono::steady_clock::now() > limit) return false;
            clock->advance(250ms);
            collector().requestNewEvents();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    TemporaryFolder folder;
    std::shared_ptr<platform::ManualScheduler> clock =
        std::make_shared<platform::ManualScheduler>();
    Recorder recorder;
    std::shared_ptr<STVAppleFSEventWatcher> watcher = STVAppleFSEventWatcher::create();

  private:
    std::vector<std::shared_ptr<STVSimpleActiveThreadManager>> managers_{
        std::make_shared<STVSimpleActiveThreadManager>(),
        std::make_shared<STVSimpleActiveThreadManager>(),
        std::make_shared<STVSimpleActiveThreadManager>()};
};

struct ShellCase {
    const char* action;
    const char* fixture;
    std::vector<std::string> expected;
};

}  // namespace

TEST(STVAppleFSEventWatcher, ShellActionsReachTheDelegateInOrderAfterTheHold) {
    const std::vector<ShellCase> cases = {
        {"mkdir w/d", "", {"created w/d dir"}},
        {"echo x > w/f", "", {"created w/f file", "modified w/f file"}},
        {"mv w/a w/b", "touch w/a", {"renamed w/a w/b"}},
        {"mv w/a out/a && mkdir w/z", "touch w/a", {"created w/z dir", "inexistent w/a"}},
        // Moved where nothing is watched: no other event follows, the half is not kept.
        {"mv w/a out/a", "touch w/a", {"inexistent w/a"}},
        {"mv out/a w/a", "touch out/a", {"arrived w/a file"}},
        // One item leaves and another, just like it, arrives: two moves, not one.
        {"mv w/a out/a && mv out/b w/b",
         "echo same > w/a && echo same > out/b && touch -r w/a out/b",
         {"inexistent w/a", "arrived w/b file"}},
        // Over a file of one size and date: another file all the same.
        {"mv out/b w/a",
         "echo one > w/a && echo two > out/b && touch -r w/a out/b",
         {"arrived w/a file"}},
        {"chmod 600 w/a", "touch w/a", {"permissions w/a"}},
        {"rm w/a", "touch w/a", {"removed w/a"}},
        {"rm -r w/d", "mkdir w/d && touch w/d/g", {"removed w/d/g", "removed w/d"}},
        {"mv out/d w/d",
         "mkdir -p out/d/sub && touch out/d/f1 out/d/sub/f2",
         {"arrived w/d dir", "created w/d/f1 file", "created w/d/sub dir",
          "created w/d/sub/f2 file"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.action);
        Pipeline pipeline(testCase.fixture);
        const auto changed = pipeline.clock->now();
        run(pipeline.folder.path(), testCase.action);
        ASSERT_TRUE(pipeline.release(testCase.expected.size()));
        EXPECT_EQ(pipeline.recorder.collapsed(), testCase.expected);
        for (const auto released : pipeline.recorder.times()) EXPECT_GE(released - changed, 1s);
    }
}

namespace {

struct ExchangeCase {
    const char* name;
    const char* fixture;
    const char* first;
    const char* second;
    const char* after;  // shell, once the exchange is reported
    std::vector<std::string> expected;
};

// Exchanges the two items in one step (renameat2 with RENAME_EXCHANGE), then makes the change
// after, and compares what the delegate was told with what the case expects.
void expectExchangeReported(const ExchangeCase& testCase) {
    SCOPED_TRACE(testCase.name);
    Pipeline pipeline(testCase.fixture);
    const auto& folder = pipeline.folder;
    ASSERT_EQ(renameat2(AT_FDCWD, (folder / testCase.first).c_str(), AT_FDCWD,
                        (folder / testCase.second).c_str(), RENAME_EXCHANGE),
              0);
    ASSERT_TRUE(pipeline.release(1));
    if (*testCase.after) run(folder.path(), testCase.after);
    ASSERT_TRUE(pipeline.release(testCase.expected.size()));
    EXPECT_EQ(pipeline.recorder.collapsed(), testCase.expected);
}

}  // namespace

// Two items exchanged in one step arrive as two moves, each onto the other's path: one exchange,
// whatever the items' sizes and dates. The folders' watches go with them: a change below each
// folder afterwards is reported at its new path.
TEST(STVAppleFSEventWatcher, AnExchangeOfTwoItemsIsReportedAsOne) {
    const ExchangeCase cases[] = {
        {"two files of one size and date",
         "echo one > w/a && echo two > w/b && touch -r w/a w/b",
         "w/a",
         "w/b",
         "",
         {"exchanged w/a w/b"}},
        {"a file and a folder", "touch w/a && mkdir w/d", "w/a", "w/d", "", {"exchanged w/a w/d"}},
        {"two folders, their trees' watches with them",
         "mkdir -p w/d/s w/e/s w/e/only && touch w/d/s/f w/e/s/f",
         "w/d",
         "w/e",
         "mkdir w/d/s/new w/e/s/new w/d/only/new",
         {"exchanged w/d w/e", "created w/d/s/new dir", "created w/e/s/new dir",
          "created w/d/only/new dir"}},
        {"two folders in two folders",
         "mkdir -p w/p/d/s w/q/e/s",
         "w/p/d",
         "w/q/e",
         "mkdir w/p/d/s/new w/q/e/s/new",
         {"exchanged w/p/d w/q/e", "created w/p/d/s/new dir", "created w/q/e/s/new dir"}},
    };
    for (const auto& testCase : cases) expectExchangeReported(testCase);
}

// An item exchanged with one where nothing is watched: the watched path's two halves belong to
// two moves, and the one that names it as the new path is an arrival, in whichever order the
// halves come. A folder's tree is watched where it is now: a change below it afterwards is
// reported.
TEST(STVAppleFSEventWatcher, AnItemExchangedWithOneWhereNothingIsWatchedArrives) {
    const ExchangeCase cases[] = {
        {"a watched file first",
         "echo one > w/a && echo two > out/b && touch -r w/a out/b",
         "w/a",
         "out/b",
         "",
         {"existent w/a file", "arrived w/a file"}},
        {"the file outside first",
         "echo one > w/a && echo two > out/b && touch -r w/a out/b",
         "out/b",
         "w/a",
         "",
         {"arrived w/a file", "existent w/a file"}},
        {"a watched folder first",
         "mkdir -p w/d/s out/e/s && touch w/d/s/f out/e/s/f",
         "w/d",
         "out/e",
         "mkdir w/d/s/new",
         {"existent w/d dir", "arrived w/d dir", "created w/d/s dir", "created w/d/s/f file",
          "created w/d/s/new dir"}},
        {"the folder outside first",
         "mkdir -p w/d/s out/e/s && touch w/d/s/f out/e/s/f",
         "out/e",
         "w/d",
         "mkdir w/d/s/new",
         {"arrived w/d dir", "created w/d/s dir", "created w/d/s/f file", "existent w/d dir",
          "created w/d/s/new dir"}},
    };
    for (const auto& testCase : cases) expectExchangeReported(testCase);
}

// A move whose source is taken again at once is a move and a new item, not an exchange.
TEST(STVAppleFSEventWatcher, AMoveWhoseSourceIsTakenAgainIsAMoveAndANewItem) {
    Pipeline pipeline("touch w/a");
    // The collector's thread is held, so the stream reads both changes together, the source
    // already taken again.
    pipeline.collector().performSelector(
        [&] { run(pipeline.folder.path(), "mv w/a w/b && echo new > w/a"); }, true);
    ASSERT_TRUE(pipeline.release(3));
    EXPECT_EQ(
        pipeline.recorder.collapsed(),
        (std::vector<std::string>{"renamed w/a w/b", "created w/a file", "modified w/a file"}));
}

TEST(STVAppleFSEventWatcher, AReopenedStreamDeliversWhatHappenedMeanwhileOnce) {
    Pipeline pipeline("");
    run(pipeline.folder.path(), "mkdir w/a");
    ASSERT_TRUE(pipeline.release(1));
    // The collector's thread is held while the change is made, so the stream cannot read it
    // before it is reopened.
    pipeline.collector().performSelector([&] { run(pipeline.folder.path(), "mkdir w/b"); }, true);
    pipeline.open();
    ASSERT_TRUE(pipeline.release(2));
    EXPECT_EQ(pipeline.recorder.calls(),
              (std::vector<std::string>{"created w/a dir", "created w/b dir"}));
}

// The stream is reopened with the last id the caller saw, while the collector's thread has
// delivered a newer change meanwhile: what it already has is not asked for again, and nothing
// is reported lost.
TEST(STVAppleFSEventWatcher, AReopeningThatCrossesADeliveryReportsNothingLost) {
    Pipeline pipeline("");
    run(pipeline.folder.path(), "mkdir w/a");
    ASSERT_TRUE(pipeline.release(1));
    const auto seen = pipeline.collector().lastFSEventId();
    run(pipeline.folder.path(), "mkdir w/b");
    ASSERT_TRUE(pipeline.release(2));
    pipeline.collector().startCollectingWithOptionsAndEnableFlushing(
        std::make_shared<STVAppleFSEventCollectingOptions>(
            std::vector<std::string>{pipeline.folder / "w"}, seen, 0.0, 0x17));
    run(pipeline.folder.path(), "mkdir w/c");
    ASSERT_TRUE(pipeline.release(3));
    EXPECT_EQ(pipeline.recorder.calls(),
              (std::vector<std::string>{"created w/a dir", "created w/b dir", "created w/c dir"}));
}

TEST(STVAppleFSEventWatcher, AnOverflowReportsDroppedEventsAfterWhatCameBefore) {
    Pipeline pipeline("", 3);
    // All eight changes wait in the kernel's queue until the collector's thread reads them at
    // once, three more than the stream keeps.
    pipeline.collector().performSelector(
        [&] { run(pipeline.folder.path(), "for i in 1 2 3 4 5 6 7 8; do mkdir w/d$i; done"); },
        true);
    ASSERT_TRUE(pipeline.release(4));
    run(pipeline.folder.path(), "mkdir w/later");
    ASSERT_TRUE(pipeline.release(5));
    EXPECT_EQ(pipeline.recorder.calls(),
              (std::vector<std::string>{"created w/d6 dir", "created w/d7 dir", "created w/d8 dir",
                                        "dropped w", "created w/later dir"}));
}

TEST(STVAppleFSEventCollector, AStreamThatCannotBeMadeLeavesCollectingStopped) {
    auto manager = std::make_shared<STVSimpleActiveThreadManager>();
    manager->start();
    auto collector = STVAppleFSEventCollector::create(nullptr);
    collector->setThreadContainer(manager->threadContainer());
    collector->setRunLoopMode(std::string(platform::RunLoop::kDefaultMode));
    collector->startCollectingWithOptionsAndEnableFlushing(
        std::make_shared<STVAppleFSEventCollectingOptions>(std::vector<std::string>{"relative"},
                                                           collector->lastFSEventId(), 0.0, 0x17));
    collector->performSelector([] {}, true);
    // Forgotten, so that the next start tries again instead of taking them as in force; and
    // nothing is left queued to try again by itself.
    EXPECT_EQ(collector->options(), nullptr);
    EXPECT_EQ(manager->threadContainer()->runLoop()->pendingPerforms(), 0u);
    collector.reset();
    manager->stop();
}
