#include "platform/FileEventStream.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "platform/FileEventBacklog.h"
#include "platform/RunLoop.h"
#include "support/ScratchDisk.h"
#include "support/Waiting.h"

using platform::FileEventStream;
using platform::RunLoop;
using testing_support::TemporaryFolder;
using testsupport::runMainLoopUntil;
using Stream = std::unique_ptr<FileEventStream>;

namespace {

constexpr auto kCreated = FileEventStream::kItemCreated;
constexpr auto kSeen = FileEventStream::kItemSeen;
constexpr auto kRemoved = FileEventStream::kItemRemoved;
constexpr auto kRenamed = FileEventStream::kItemRenamed;
// The half of a move that names the new path.
constexpr auto kMovedHere = FileEventStream::kItemRenamed | FileEventStream::kItemMovedHere;
constexpr auto kModified = FileEventStream::kItemModified;
constexpr auto kOwner = FileEventStream::kItemChangeOwner;
constexpr auto kFile = FileEventStream::kItemIsFile;
constexpr auto kDir = FileEventStream::kItemIsDir;
constexpr auto kLink = FileEventStream::kItemIsSymlink;
constexpr auto kLost = FileEventStream::kChangesLost;
constexpr auto kUnknown = FileEventStream::kMustScanSubDirs;
constexpr auto kHistoryDone = FileEventStream::kHistoryDone;
constexpr std::uint32_t kFileLevel = 0x17;
constexpr std::uint32_t kFolderLevel = 0x05;

struct Seen {
    std::string path;  // relative to the test's folder
    std::uint32_t flags;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << seen.path << ", 0x" << std::hex << seen.flags << std::dec << "}";
}

// A watched folder "w" beside a folder "out" that is not watched, in a temporary folder, with
// the stream on the main run loop (which runs only while a test waits for events).
class Watched {
  public:
    explicit Watched(const std::string& fixture = "") {
        run("mkdir w out" + (fixture.empty() ? "" : " && " + fixture));
    }

    Stream open(std::uint32_t flags, FileEventStream::EventId since = FileEventStream::kSinceNow,
                std::size_t pendingEvents = 16384, std::vector<std::string> paths = {},
                std::vector<std::string> scope = {}) {
        if (paths.empty()) paths = {folder_ / "w"};
        auto stream = FileEventStream::create(
            paths, since, 0.0, flags,
            [this](const auto& eventPaths, const auto& eventFlags, const auto& eventIds,
                   const auto& eventCookies) {
                for (std::size_t i = 0; i < eventPaths.size(); ++i) {
                    const auto& path = eventPaths[i];
                    seen.push_back({path.substr(std::min(path.size(), folder_.path().size() + 1)),
                                    eventFlags[i]});
                    ids.push_back(eventIds[i]);
                    cookies.push_back(eventCookies[i]);
                }
            },
            {pendingEvents, {}, std::move(scope)});
        EXPECT_NE(stream, nullptr);
        stream->scheduleWithRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
        EXPECT_TRUE(stream->start());
        return stream;
    }

    // Runs a shell command in the temporary folder.
    void run(const std::string& command) const {
        ASSERT_EQ(std::system(("cd '" + folder_.path() + "' && " + command).c_str()), 0) << command;
    }

    // Waits for `count` events, then lets a little more arrive; a repeat of the event just
    // before (a modification seen twice) is not counted.
    std::vector<Seen> collapsed() const {
        std::vector<Seen> result;
        for (const auto& event : seen) {
            if (result.empty() || !(result.back() == event)) result.push_back(event);
        }
        return result;
    }
    bool waitFor(std::size_t count) {
        return runMainLoopUntil([&] { return collapsed().size() >= count; });
    }

    void expectIdsIncrease() const {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            if (ids[i] != 0) {
                EXPECT_GT(ids[i], ids[i - 1]) << i;
            }
        }
    }

    std::string path(const std::string& name) const { return folder_ / name; }

    std::vector<Seen> seen;
    std::vector<FileEventStream::EventId> ids;
    std::vector<std::uint32_t> cookies;

  private:
    TemporaryFolder folder_;
};

struct Case {
    const char* name;
    std::uint32_t streamFlags;
    const char* fixture;
    const char* action;
    std::vector<Seen> expected;
};

}  // namespace

TEST(FileEventStream, ShellActionsGiveTheirEventsInOrder) {
    const std::vector<Case> cases = {
        {"mkdir", kFileLevel, "", "mkdir w/d", {{"w/d", kCreated | kSeen | kDir}}},
        {"write a new file",
         kFileLevel,
         "",
         "echo x > w/f",
         {{"w/f", kCreated | kSeen | kFile}, {"w/f", kModified | kFile}}},
        {"move inside",
         kFileLevel,
         "touch w/a",
         "mv w/a w/b",
         {{"w/a", kRenamed | kFile}, {"w/b", kMovedHere | kFile}}},
        {"move out", kFileLevel, "touch w/a", "mv w/a out/a", {{"w/a", kRenamed | kFile}}},
        {"move in", kFileLevel, "touch out/a", "mv out/a w/a", {{"w/a", kMovedHere | kFile}}},
        {"chmod", kFileLevel, "touch w/a", "chmod 600 w/a", {{"w/a", kOwner | kFile}}},
        {"rm", kFileLevel, "touch w/a", "rm w/a", {{"w/a", kRemoved | kFile}}},
        // Both wait in the kernel's queue until the stream reads them: the folder is not seen.
        {"a folder made and removed before the stream reads",
         kFileLevel,
         "",
         "mkdir w/d && rmdir w/d",
         {{"w/d", kCreated | kDir}, {"w/d", kRemoved | kDir}}},
        {"rm -r",
         kFileLevel,
         "mkdir w/d && touch w/d/g",
         "rm -r w/d",
         {{"w/d/g", kRemoved | kFile}, {"w/d", kRemoved | kDir}}},
        {"link", kFileLevel, "touch w/a", "ln -s a w/l", {{"w/l", kCreated | kSeen | kLink}}},
        {"a folder moved in with files inside",
         kFileLevel,
         "mkdir -p out/d/sub && touch out/d/f1 out/d/sub/f2",
         "mv out/d w/d",
         {{"w/d", kMovedHere | kDir},
          {"w/d/f1", kCreated | kSeen | kFile},
          {"w/d/sub", kCreated | kSeen | kDir},
          {"w/d/sub/f2", kCreated | kSeen | kFile}}},
        {"a folder renamed inside keeps its watch under the new name",
         kFileLevel,
         "mkdir w/d",
         "mv w/d w/e && echo x > w/e/g",
         {{"w/d", kRenamed | kDir},
          {"w/e", kMovedHere | kDir},
          {"w/e/g", kCreated | kSeen | kFile},
          {"w/e/g", kModified | kFile}}},
        {"a folder moved out is no longer watched",
         kFileLevel,
         "mkdir w/d",
         "mv w/d out/d && touch out/d/g && echo x > w/z",
         {{"w/d", kRenamed | kDir}, {"w/z", kCreated | kSeen | kFile}, {"w/z", kModified | kFile}}},
        {"root deleted", kFileLevel, "", "rmdir w", {{"w", FileEventStream::kRootChanged}}},
        {"root moved", kFolderLevel, "", "mv w w2", {{"w", FileEventStream::kRootChanged}}},
        {"folder level: a file written", kFolderLevel, "", "echo x > w/f", {{"w", 0}}},
        {"folder level: a folder made", kFolderLevel, "", "mkdir w/d", {{"w", 0}, {"w/d", 0}}},
        {"folder level: a change deeper down",
         kFolderLevel,
         "mkdir -p w/d/e",
         "touch w/d/e/f",
         {{"w/d/e", 0}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Watched watched(testCase.fixture);
        auto stream = watched.open(testCase.streamFlags);
        watched.run(testCase.action);
        ASSERT_TRUE(watched.waitFor(testCase.expected.size()));
        // Anything more would be in the kernel's queue by now.
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
        EXPECT_EQ(watched.collapsed(), testCase.expected);
        watched.expectIdsIncrease();
    }
}

// Only the cookie tells which halves belong together when an item leaves and another arrives.
TEST(FileEventStream, TheHalvesOfOneMoveShareACookieThatNoOtherEventCarries) {
    Watched watched("touch w/a out/b");
    auto stream = watched.open(kFileLevel);
    watched.run("mv w/a out/a && mv out/b w/b && mv w/b w/c && echo x >> w/c");
    // Two like events in a row are both wanted here: the halves of two moves.
    ASSERT_TRUE(runMainLoopUntil([&] { return watched.seen.size() >= 5; }));
    RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
    ASSERT_EQ(std::vector<Seen>(watched.seen.begin(), watched.seen.begin() + 5),
              (std::vector<Seen>{{"w/a", kRenamed | kFile},
                                 {"w/b", kMovedHere | kFile},
                                 {"w/b", kRenamed | kFile},
                                 {"w/c", kMovedHere | kFile},
                                 {"w/c", kModified | kFile}}));
    const auto& cookie = watched.cookies;
    EXPECT_NE(cookie[0], 0u);
    EXPECT_NE(cookie[1], 0u);
    EXPECT_NE(cookie[0], cookie[1]);
    EXPECT_NE(cookie[2], cookie[1]);
    EXPECT_EQ(cookie[2], cookie[3]);
    EXPECT_EQ(cookie[4], 0u);
}

// A folder's old watch may still be known under its path when another folder takes that path:
// the old folder was still open when it was removed (its watch ends only once it is closed), or
// a folder was renamed over it. Its end must not take the new folder's watch with it.
TEST(FileEventStream, AFolderTakingTheOldOnesPathIsWatchedOnceTheOldOneEnds) {
    const struct {
        const char* name;
        const char* fixture;
        const char* replace;
        const char* folder;
    } cases[] = {
        {"removed while open, made again", "mkdir w/d",
         "exec 3< w/d && rmdir w/d && mkdir w/d && exec 3<&-", "w/d"},
        {"another folder renamed over it", "mkdir w/d w/e", "mv -T w/d w/e", "w/e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched watched(c.fixture);
        auto stream = watched.open(kFileLevel);
        // The old folder's end is queued after the new one's arrival: the stream reads of it
        // after it watched the new one.
        watched.run(c.replace);
        const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < settled)
            RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
        watched.run(std::string("echo x > ") + c.folder + "/g");
        const Seen made{std::string(c.folder) + "/g", kCreated | kSeen | kFile};
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return std::count(watched.seen.begin(), watched.seen.end(), made) == 1; }));
    }
}

TEST(FileEventStream, AReopenedStreamReplaysWhatHappenedWhileStopped) {
    struct Reopen {
        const char* name;
        bool samePaths;
        bool sinceNow;
        std::size_t pendingEvents;
        std::vector<Seen> expected;
    };
    const std::vector<Reopen> cases = {
        {"same paths, since the last id",
         true,
         false,
         16384,
         {{"w/b", kCreated | kSeen | kFile},
          {"w/c", kCreated | kSeen | kFile},
          {"w", kHistoryDone}}},
        {"more happened than is kept", true, false, 1, {{"w", kLost}, {"w", kHistoryDone}}},
        {"other paths know no history, but dropped nothing",
         false,
         false,
         16384,
         {{"w", kUnknown}, {"out", kUnknown}, {"w", kHistoryDone}}},
        {"since now", true, true, 16384, {{"w/d", kCreated | kSeen | kFile}}},
    };
    for (const auto& reopen : cases) {
        SCOPED_TRACE(reopen.name);
        Watched watched;
        auto first = watched.open(kFileLevel);
        watched.run("echo x > w/a");
        ASSERT_TRUE(watched.waitFor(2));
        const auto lastId = watched.ids.back();
        first.reset();
        watched.run("echo x > w/b && echo x > w/c");
        watched.seen.clear();
        watched.ids.clear();

        std::vector<std::string> paths;
        if (!reopen.samePaths) paths = {watched.path("w"), watched.path("out")};
        auto second = watched.open(kFileLevel & ~FileEventStream::kNoDefer,
                                   reopen.sinceNow ? FileEventStream::kSinceNow : lastId,
                                   reopen.pendingEvents, paths);
        if (reopen.sinceNow) watched.run("echo x > w/d");
        ASSERT_TRUE(watched.waitFor(reopen.expected.size()));
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
        std::vector<Seen> created;
        for (const auto& event : watched.collapsed()) {
            if (!(event.flags & kModified)) created.push_back(event);
        }
        EXPECT_EQ(created, reopen.expected);
        for (auto id : watched.ids) EXPECT_TRUE(id == 0 || id > lastId);
    }
}

// A disk ejected and plugged back in while no stream ran: its watches went with the unmount,
// so the next stream watches it anew and says the time between is unknown.
TEST(FileEventStream, AStreamReopenedOnAVolumeMountedAgainWatchesItAnew) {
    Watched watched;
    testsupport::ScratchDisk disk(testsupport::ScratchDisk::FileSystem::ext4, watched.path("w"));
    if (auto missing = disk.missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(disk.mount()) << disk.why();
    auto first = watched.open(kFileLevel);
    watched.run("echo x > w/a");
    ASSERT_TRUE(watched.waitFor(1));
    const auto lastId = watched.ids.back();
    first.reset();
    ASSERT_TRUE(disk.unmount()) << disk.why();
    ASSERT_TRUE(disk.mountAgain()) << disk.why();
    watched.seen.clear();

    auto second = watched.open(kFileLevel, lastId);
    watched.run("echo x > w/b");
    EXPECT_TRUE(runMainLoopUntil([&] {
        return std::count(watched.seen.begin(), watched.seen.end(),
                          Seen{"w/b", kCreated | kSeen | kFile}) == 1;
    }));
    EXPECT_NE(std::find(watched.seen.begin(), watched.seen.end(), Seen{"w", kLost}),
              watched.seen.end());
}

// A folder of the scope that another file system was mounted on is not watched; once the mount
// has gone, the next stream of the same paths (reading the kept history) watches it.
TEST(FileEventStream, AFolderWhoseMountWentIsWatchedByTheNextStream) {
    Watched watched("mkdir -p w/sel");
    if (std::system(
            ("mount -t tmpfs stovari-test '" + watched.path("w/sel") + "' 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "mounting is not allowed here";
    // Whatever happens, nothing stays mounted.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> mounted(
        new std::string(watched.path("w/sel")), [](const std::string* point) {
            umount2(point->c_str(), MNT_DETACH);
            delete point;
        });
    auto first =
        watched.open(kFileLevel, FileEventStream::kSinceNow, 16384, {}, {watched.path("w/sel")});
    EXPECT_EQ(first->watchCount(), 1u);  // w alone
    watched.run("echo x > w/a");
    ASSERT_TRUE(watched.waitFor(1));
    const auto lastId = watched.ids.back();
    first.reset();
    watched.run("umount w/sel");
    watched.seen.clear();

    auto second = watched.open(kFileLevel, lastId, 16384, {}, {watched.path("w/sel")});
    EXPECT_EQ(second->watchCount(), 2u);  // w and w/sel
    watched.run("echo x > w/sel/b");
    EXPECT_TRUE(runMainLoopUntil([&] {
        return std::count(watched.seen.begin(), watched.seen.end(),
                          Seen{"w/sel/b", kCreated | kSeen | kFile}) == 1;
    }));
}

TEST(FileEventStream, PassingThePendingEventLimitSaysChangesWereLostAfterWhatIsLeft) {
    Watched watched;
    auto stream = watched.open(kFileLevel, FileEventStream::kSinceNow, 3);
    // The main loop does not run meanwhile, so all of it waits in the kernel's queue.
    watched.run("for i in 1 2 3 4 5 6 7 8; do mkdir w/d$i; done");
    ASSERT_TRUE(runMainLoopUntil([&] {
        return !watched.seen.empty() && watched.seen.back() == Seen{"w", kLost};
    }));
    EXPECT_LE(watched.seen.size(), 4u);
    watched.expectIdsIncrease();

    // The stream goes on afterwards.
    watched.seen.clear();
    watched.run("mkdir w/later");
    ASSERT_TRUE(watched.waitFor(1));
    EXPECT_EQ(watched.seen.front(), (Seen{"w/later", kCreated | kSeen | kDir}));
}

// A tree moved in is reported item by item, far more items than one read's events: each item
// once, in order, ids rising; beyond the stream's limit the last ones are kept, followed by the
// root said to have lost changes.
TEST(FileEventStream, ATreeMovedInIsReportedWholeOrAsLostBeyondThePendingLimit) {
    constexpr int kFilesAFolder = 1500;
    std::vector<Seen> whole{{"w/t", kMovedHere | kDir}};
    for (const char* folder : {"a", "b", "c"})
        whole.push_back({std::string("w/t/") + folder, kCreated | kSeen | kDir});
    for (const char* folder : {"a", "b", "c"}) {
        for (int i = 1; i <= kFilesAFolder; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            whole.push_back({std::string("w/t/") + folder + "/" + name, kCreated | kSeen | kFile});
        }
    }
    struct LimitCase {
        const char* name;
        std::size_t pendingEvents;
    };
    for (const auto& limitCase :
         {LimitCase{"within the limit", 16384}, LimitCase{"beyond the limit", 2000}}) {
        SCOPED_TRACE(limitCase.name);
        Watched watched(
            "mkdir -p out/t/a out/t/b out/t/c && for d in a b c; do (cd out/t/$d && "
            "seq -f 'f%04g' 1 " +
            std::to_string(kFilesAFolder) + " | xargs touch); done");
        auto stream = watched.open(kFileLevel, FileEventStream::kSinceNow, limitCase.pendingEvents);
        // Read at once, the main loop not running meanwhile.
        watched.run("mv out/t w/t");
        const bool beyond = whole.size() > limitCase.pendingEvents;
        std::vector<Seen> expected(whole.end() - static_cast<std::ptrdiff_t>(std::min(
                                                     whole.size(), limitCase.pendingEvents)),
                                   whole.end());
        if (beyond) expected.push_back({"w", kLost});
        ASSERT_TRUE(watched.waitFor(expected.size()));
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(20));
        EXPECT_EQ(watched.seen.size(), expected.size());
        EXPECT_EQ(watched.seen, expected);
        watched.expectIdsIncrease();
    }
}

// A volume given whole with a scope: its selected tree is watched, and the folders on the way
// down to it alone, so a move of the selected folder is seen, while nothing else costs a watch.
TEST(FileEventStream, AScopeWatchesItsTreesAndTheFoldersOnTheWayToThem) {
    Watched watched("mkdir -p w/a/sel w/b");
    auto stream =
        watched.open(kFileLevel, FileEventStream::kSinceNow, 16384, {}, {watched.path("w/a/sel/")});
    EXPECT_EQ(stream->watchCount(), 3u);  // w, w/a, w/a/sel
    watched.run("mkdir w/b/unseen w/a/sel/d w/a/y");
    ASSERT_TRUE(watched.waitFor(2));
    EXPECT_EQ(stream->watchCount(), 4u);  // and w/a/sel/d, not w/a/y
    watched.run("mv w/a/sel w/a/moved");
    ASSERT_TRUE(watched.waitFor(4));
    EXPECT_EQ(watched.collapsed(), (std::vector<Seen>{{"w/a/sel/d", kCreated | kSeen | kDir},
                                                      {"w/a/y", kCreated | kSeen | kDir},
                                                      {"w/a/sel", kRenamed | kDir},
                                                      {"w/a/moved", kMovedHere | kDir}}));
}

// With every watch taken, changes below the folders left without one are lost: the root says
// so and the warning says how often the folders are compared; the missing watches are tried
// again, every try still short asks for a comparison of the root, and the root says changes were
// lost once more when they are in place.
TEST(FileEventStream, WatchesThatRanOutAreTriedAgainUntilEveryFolderIsWatched) {
    Watched watched("mkdir w/a w/b");
    int warnings = 0;
    FileEventStream::Limits limits;
    std::string warning;
    limits.warn = [&](const std::string& message) {
        ++warnings;
        warning = message;
    };
    limits.mostWatches = 2;  // w and w/a, not w/b
    limits.watchRetryInterval = std::chrono::milliseconds(20);
    auto stream = FileEventStream::create(
        {watched.path("w")}, FileEventStream::kSinceNow, 0.0, kFileLevel,
        [&](const auto& paths, const auto& flags, const auto&, const auto&) {
            for (std::size_t i = 0; i < paths.size(); ++i)
                watched.seen.push_back({paths[i].substr(watched.path("w").size() - 1), flags[i]});
        },
        limits);
    ASSERT_NE(stream, nullptr);
    stream->scheduleWithRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(watched.waitFor(1));
    EXPECT_EQ(stream->watchCount(), 2u);
    // Still short after some retries: each asks for the root to be compared with the disk.
    RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(100));
    EXPECT_EQ(watched.seen.front(), (Seen{"w", kLost}));
    EXPECT_GE(std::count(watched.seen.begin(), watched.seen.end(), Seen{"w", kUnknown}), 2);
    EXPECT_EQ(std::count_if(watched.seen.begin(), watched.seen.end(),
                            [](const Seen& event) { return event.path != "w"; }),
              0);
    EXPECT_NE(warning.find("compared with the disk every 1 s"), std::string::npos) << warning;

    watched.run("rmdir w/a");  // frees a watch, or takes away the folder that had none
    const auto count = [&](const Seen& event) {
        return std::count(watched.seen.begin(), watched.seen.end(), event);
    };
    // The removal and the report of complete watches come in either order.
    ASSERT_TRUE(runMainLoopUntil([&] {
        return count({"w", kLost}) == 2 && count({"w/a", kRemoved | kDir}) == 1;
    }));
    EXPECT_EQ(stream->watchCount(), 2u);  // w and w/b
    watched.run("touch w/b/f");
    ASSERT_TRUE(runMainLoopUntil([&] { return count({"w/b/f", kCreated | kSeen | kFile}) == 1; }));
    EXPECT_EQ(count({"w", kLost}), 2);
    EXPECT_EQ(warnings, 1);
}

// A consumer that finishes with none of its events holds the stream at the backlog's limit,
// however many changes wait in the kernel, and the kernel's queue overflows meanwhile. Once the
// consumer lets its events go the stream reads on, reports the root as changes lost, and watches
// the folder made while nothing was read (its creation was let go), so what is made there later
// is seen.
TEST(FileEventStream, AFullBacklogHoldsReadingAndAnOverflowWatchesEveryFolderAfresh) {
    std::size_t kernelQueue = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kernelQueue;
    if (kernelQueue == 0 || kernelQueue > 200000)
        GTEST_SKIP() << "the kernel's inotify queue holds " << kernelQueue
                     << " events: too many to overflow here";
    Watched watched;
    FileEventStream::Limits limits;
    limits.pendingEvents = 4 * kernelQueue;  // the stream's own limit is not what is met
    limits.backlog = std::make_shared<platform::FileEventBacklog>(8);
    std::vector<std::shared_ptr<int>> held;
    bool holding = true;
    auto stream = FileEventStream::create(
        {watched.path("w")}, FileEventStream::kSinceNow, 0.0, kFileLevel,
        [&](const auto& paths, const auto& flags, const auto&, const auto&) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                watched.seen.push_back({paths[i].substr(watched.path("").size()), flags[i]});
                auto event =
                    platform::FileEventBacklog::hold(limits.backlog, std::make_unique<int>(0));
                if (holding) held.push_back(std::move(event));
            }
        },
        limits);
    ASSERT_NE(stream, nullptr);
    stream->scheduleWithRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    ASSERT_TRUE(stream->start());
    // Two events a file (made, closed): more than the kernel keeps, then a folder.
    watched.run("for i in $(seq 1 " + std::to_string(kernelQueue / 2 + 100) +
                "); do : > w/f$i; done && mkdir w/late");
    for (int turn = 0; turn < 100; ++turn)
        RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(2));
    EXPECT_GE(held.size(), 8u);
    EXPECT_LE(held.size(), 16u);

    holding = false;
    held.clear();
    ASSERT_TRUE(runMainLoopUntil([&] {
        return std::count(watched.seen.begin(), watched.seen.end(), Seen{"w", kLost}) == 1;
    }));
    watched.run("touch w/late/x");
    EXPECT_TRUE(runMainLoopUntil([&] {
        return std::count(watched.seen.begin(), watched.seen.end(),
                          Seen{"w/late/x", kCreated | kSeen | kFile}) == 1;
    }));
}

TEST(FileEventStream, RefusesPathsItCannotWatch) {
    const auto callback = [](const auto&, const auto&, const auto&, const auto&) {};
    EXPECT_EQ(FileEventStream::create({}, FileEventStream::kSinceNow, 0, kFileLevel, callback),
              nullptr);
    EXPECT_EQ(FileEventStream::create({"relative/path"}, FileEventStream::kSinceNow, 0, kFileLevel,
                                      callback),
              nullptr);
}
