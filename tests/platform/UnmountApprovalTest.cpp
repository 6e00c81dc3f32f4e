/*
 * Handlers registered by constructing an UnmountApproval are put to the question by approve() and
 * unmount(), and these tests check that one refusal decides the answer and that destroying the
 * object ends its say. The second test registers from a worker thread and asks from the test's own
 * thread, so the handler has to run on the worker's loop while the asker waits for its verdict.
 */
#include "platform/UnmountApproval.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "TestEnvironment.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using platform::RunLoop;
using platform::UnmountApproval;
using platform::Volume;

namespace {

Volume folderVolume(const std::string& path) {
    Volume volume;
    volume.mountId = 99;
    volume.mountPoint = path;
    return volume;
}

}  // namespace

TEST(UnmountApproval, EveryApprovalIsAskedAndOneRefusalMakesTheUnmountBusy) {
    testing_support::TemporaryFolder folder;
    Volume volume = folderVolume(folder.path());
    // Nobody to ask: the unmount itself runs (and fails, as the folder is no mount point).
    EXPECT_TRUE(UnmountApproval::approve(volume));
    EXPECT_EQ(UnmountApproval::unmount(volume), EINVAL);

    std::string asked;
    auto consenting = std::make_unique<UnmountApproval>(RunLoop::main(), [&](const Volume& v) {
        asked = v.mountPoint;
        return true;
    });
    EXPECT_TRUE(UnmountApproval::approve(volume));
    EXPECT_EQ(asked, folder.path());

    // Captured by reference, so flipping it changes the second handler's answer without
    // registering again.
    bool refusing = true;
    UnmountApproval second(RunLoop::main(), [&](const Volume&) { return !refusing; });
    EXPECT_FALSE(UnmountApproval::approve(volume));
    EXPECT_EQ(UnmountApproval::unmount(volume), EBUSY);
    refusing = false;
    EXPECT_TRUE(UnmountApproval::approve(volume));

    refusing = true;
    // The path from the earlier calls is still in here; unless it is cleared, the last check could
    // not tell a new call from an old one.
    asked.clear();
    consenting.reset();
    EXPECT_FALSE(UnmountApproval::approve(volume));
    EXPECT_TRUE(asked.empty()) << "a released approval is not asked";
}

TEST(UnmountApproval, ApproverRunsOnTheThreadOfItsLoop) {
    testsupport::Flag ready, done;
    std::optional<bool> onItsThread;
    std::unique_ptr<UnmountApproval> approval;
    std::shared_ptr<platform::Thread> thread;
    auto worker = platform::Thread::start("approver", [&] {
        thread = platform::Thread::current();
        approval = std::make_unique<UnmountApproval>(RunLoop::current(), [&](const Volume&) {
            onItsThread = platform::Thread::current() == thread;
            return false;
        });
        ready.raise();
        // The handler can only be called while this loop runs. The short slices let the thread
        // notice done soon after it is raised.
        while (!done.isRaised()) {
            RunLoop::current().runMode(RunLoop::kDefaultMode, std::chrono::milliseconds(10));
        }
        approval.reset();
    });
    ASSERT_TRUE(ready.wait());
    EXPECT_FALSE(UnmountApproval::approve(folderVolume("/nowhere")));
    done.raise();
    ASSERT_TRUE(worker->waitUntilFinished(testsupport::kHangLimit));
    // Read only after the worker has finished, so the two threads do not race. An optional still
    // empty also fails here, which proves that the handler ran at all.
    EXPECT_EQ(onItsThread, true);
}
