/*
 * Mounts a real memory file system in the sandbox's home and follows it through the volume watcher
 * until it is unmounted. The watcher reports to a Recorder, which keeps the volumes for the test
 * to inspect while it runs the main run loop. The recorded volume is then handed to
 * UnmountApproval, whose callback first refuses and then allows the unmount. Where mounting is not
 * permitted, the test is skipped.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "AgentFixture.h"
#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "platform/MountTable.h"
#include "platform/RunLoop.h"
#include "platform/UnmountApproval.h"
#include "platform/VolumeWatcher.h"
#include "support/Waiting.h"

using platform::RunLoop;
using platform::Volume;
using service_testing::runUntil;

namespace {

// Keeps every report in order of arrival, one list per kind, so that a test can wait for a list to
// change and then look at the volume itself.
struct Recorder : platform::VolumeWatcher::Delegate {
    void volumeAppeared(const Volume& v) override { appeared.push_back(v); }
    void volumeDisappeared(const Volume& v) override { disappeared.push_back(v); }
    void volumePathChanged(const Volume& v) override { moved.push_back(v); }
    std::vector<Volume> appeared, disappeared, moved;
    bool appearedAt(const std::string& path) const {
        return std::any_of(appeared.begin(), appeared.end(),
                           [&](const Volume& v) { return v.mountPoint == path; });
    }
};

class RealMountTable : public testing_support::SandboxTest {
  protected:
    // The space is a case of its own: Linux mount tables write it as \040, while the tests compare
    // mountPoint with this plain path.
    std::string point() const { return home() + "/Scratch Disk"; }
};

}  // namespace

TEST_F(RealMountTable, MountAndApprovedUnmountOfAVolumeInTheHomeAreSeen) {
    Recorder recorder;
    platform::VolumeWatcher watcher(RunLoop::main(), platform::MountTable::current(), &recorder);
    // Waiting for the root first shows that the watcher reports what was mounted before it began,
    // and keeps the new mount apart from that first round.
    ASSERT_TRUE(runUntil([&] { return recorder.appearedAt("/"); }))
        << "the root file system is always a volume";
    agent_testing::MemoryVolume disk(point());
    if (!disk.mount()) GTEST_SKIP() << "mounting is not allowed here";

    ASSERT_TRUE(runUntil([&] { return recorder.appearedAt(point()); }));
    // The result can be dereferenced without a check, because the wait above has just found this
    // mount point in the same list.
    auto scratch = *std::find_if(recorder.appeared.begin(), recorder.appeared.end(),
                                 [&](const Volume& v) { return v.mountPoint == point(); });
    EXPECT_EQ(scratch.fileSystemType, "tmpfs");
    EXPECT_TRUE(scratch.browsable);
    EXPECT_FALSE(scratch.internal);
    EXPECT_FALSE(scratch.readOnly);

    // The callback captures consent by reference, so changing the variable changes the answer to
    // the next request. A refusal comes back as EBUSY.
    bool consent = false;
    platform::UnmountApproval approval(RunLoop::main(), [&](const Volume&) { return consent; });
    EXPECT_EQ(platform::UnmountApproval::unmount(scratch), EBUSY);
    consent = true;
    ASSERT_EQ(platform::UnmountApproval::unmount(scratch), 0);
    ASSERT_TRUE(runUntil([&] { return !recorder.disappeared.empty(); }));
    EXPECT_TRUE(recorder.disappeared.front().isSameMount(scratch));
}
