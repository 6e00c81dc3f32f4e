// The desktop's volume monitor announces an unmount on the session bus before it makes it; the
// stand-in here is GLib's own bus tool sending the monitor's signal on a bus of the test's own.
#include "agent/device/STVDiskEjector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/DesktopUnmountNotices.h"
#include "platform/ManualScheduler.h"
#include "support/ListedMountTable.h"
#include "support/PrivateSessionBus.h"
#include "support/VolumeMonitorNotice.h"
#include "support/Waiting.h"

namespace {

using platform::DesktopUnmountNotices;
using platform::Volume;
using testsupport::ListedMountTable;

struct Receiver : STVDiskEjectorEventReceiver {
    bool diskShouldBeUnmounted(const Volume& disk) override {
        letGo.push_back(disk.mountPoint);
        return true;
    }
    void diskStayedMounted(const Volume& disk) override { takenBack.push_back(disk.mountPoint); }
    std::vector<std::string> letGo, takenBack;
};

bool announce(const std::string& busAddress, const std::string& rootURI, bool older = false) {
    return testsupport::announcePreUnmount(
        rootURI,
        older ? testsupport::MountDescription::Older : testsupport::MountDescription::Current,
        busAddress);
}

TEST(DesktopUnmountNoticesTest, TheRootOfALocalMountIsItsPath) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///media/ida/USB%20Stick", "/media/ida/USB Stick"},
        {"file:///media/ida/Stick/", "/media/ida/Stick"},
        {"file:///", "/"},
        {"smb://server/share", std::nullopt},
        {"file://server/share", std::nullopt},
        {"file:///media/cut%2", std::nullopt},
        {"file:///media/a%00b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopUnmountNotices::pathOfFileURI(c.uri), c.path) << c.uri;
}

TEST(STVDiskEjectorTest, TheDesktopsNoticeLetsGoOfTheVolumeWhichIsTakenBackIfItStays) {
    if (access("/usr/bin/gdbus", X_OK) != 0) GTEST_SKIP() << "gdbus is not installed";
    testsupport::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto table = std::make_shared<ListedMountTable>();
    testsupport::ScopedMountTable mounts(table);
    table->listed = {ListedMountTable::volume(7, "/media/ida/USB Stick"),
                     ListedMountTable::volume(8, "/media/ida/Other")};
    auto scheduler = std::make_shared<platform::ManualScheduler>();
    Receiver receiver;
    STVDiskEjector ejector(scheduler, bus.address());
    ejector.setEventReceiver(&receiver);

    // A remote share and a volume nobody mounted are not the agent's business; the notice of
    // a mounted volume, in either description, makes it let go.
    ASSERT_TRUE(announce(bus.address(), "smb://server/share"));
    ASSERT_TRUE(announce(bus.address(), "file:///media/ida/Gone"));
    ASSERT_TRUE(announce(bus.address(), "file:///media/ida/USB%20Stick"));
    ASSERT_TRUE(announce(bus.address(), "file:///media/ida/Other", true));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return receiver.letGo.size() >= 2; }));
    EXPECT_EQ(receiver.letGo,
              (std::vector<std::string>{"/media/ida/USB Stick", "/media/ida/Other"}));

    // The stick went; the other volume stayed mounted and is taken back.
    table->listed = {ListedMountTable::volume(8, "/media/ida/Other")};
    scheduler->advance(STVDiskEjector::kTakeBackAfter - std::chrono::seconds(1));
    EXPECT_TRUE(receiver.takenBack.empty());
    scheduler->advance(std::chrono::seconds(1));
    EXPECT_EQ(receiver.takenBack, (std::vector<std::string>{"/media/ida/Other"}));
    // Another volume mounted at the same place is not the one announced.
    ASSERT_TRUE(announce(bus.address(), "file:///media/ida/Other"));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return receiver.letGo.size() >= 3; }));
    table->listed = {ListedMountTable::volume(9, "/media/ida/Other")};
    scheduler->advance(STVDiskEjector::kTakeBackAfter);
    EXPECT_EQ(receiver.takenBack.size(), 1u);
}

}  // namespace
