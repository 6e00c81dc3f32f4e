/*
 * Drives a volume watcher with a mount table whose content the test sets by hand. A recorder turns
 * each delegate call into a short string, and the tests compare the order of those strings. The
 * first reports arrive only when the main run loop runs, so they need drain(), while later changes
 * are expected as soon as change() returns.
 */
#include "platform/VolumeWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "support/ListedMountTable.h"

using platform::MountTable;
using platform::RunLoop;
using platform::Volume;
using platform::VolumeWatcher;

namespace {

using testsupport::ListedMountTable;

Volume volume(std::int64_t id, const std::string& mountPoint) {
    return ListedMountTable::volume(id, mountPoint);
}

class Recorder : public VolumeWatcher::Delegate {
  public:
    void volumeAppeared(const Volume& v) override { events.push_back("+" + v.mountPoint); }
    void volumeDisappeared(const Volume& v) override { events.push_back("-" + v.mountPoint); }
    void volumePathChanged(const Volume& v) override { events.push_back(">" + v.mountPoint); }
    std::vector<std::string> events;
};

// Runs the loop without waiting until a pass handles no source, so the reports already queued are
// delivered before the expectations are checked.
void drain() {
    while (RunLoop::main().runMode(RunLoop::kDefaultMode, std::chrono::seconds(0)) ==
           RunLoop::RunResult::kHandledSource) {
    }
}

}  // namespace

TEST(VolumeWatcher, ReportsMountedVolumesOnceTheLoopRunsThenEachChange) {
    auto table = std::make_shared<ListedMountTable>();
    table->listed = {volume(1, "/"), volume(2, "/media/a")};
    Recorder recorder;
    VolumeWatcher watcher(RunLoop::main(), table, &recorder);
    EXPECT_TRUE(recorder.events.empty()) << "nothing is reported while the caller sets up";
    drain();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"+/", "+/media/a"}));

    recorder.events.clear();
    // 2 moves, 3 appears, and a volume whose label changed is not reported.
    Volume relabelled = volume(1, "/");
    relabelled.name = "System";
    table->change({relabelled, volume(2, "/media/b"), volume(3, "/media/c")});
    EXPECT_EQ(recorder.events, (std::vector<std::string>{">/media/b", "+/media/c"}));

    recorder.events.clear();
    // A new mount at the place of an old one is another volume.
    table->change({relabelled, volume(4, "/media/c")});
    // Volume 2 is gone, and volumes 3 and 4 share a path but not an id, so that path yields both a
    // loss and an arrival, with the losses first.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"-/media/b", "-/media/c", "+/media/c"}));
    EXPECT_EQ(watcher.volumes().size(), 2u);
}

TEST(VolumeWatcher, DelegateMayDestroyTheWatcherWhileBeingTold) {
    auto table = std::make_shared<ListedMountTable>();
    table->listed = {volume(1, "/"), volume(2, "/media/a")};
    struct Destroyer : VolumeWatcher::Delegate {
        std::unique_ptr<VolumeWatcher> watcher;
        int calls = 0;
        void volumeAppeared(const Volume&) override {
            ++calls;
            watcher.reset();
        }
        void volumeDisappeared(const Volume&) override {}
        void volumePathChanged(const Volume&) override {}
    } destroyer;
    destroyer.watcher = std::make_unique<VolumeWatcher>(RunLoop::main(), table, &destroyer);
    drain();
    // Two volumes are listed, so a count of 1 shows that reporting ends once the first call has
    // destroyed the watcher.
    EXPECT_EQ(destroyer.calls, 1);
}
