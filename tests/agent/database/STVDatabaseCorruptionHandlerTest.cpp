/*
 * Checks the notice given when a device's configuration database is corrupt: how a volume gets its
 * readable name from its mount point, the fixed texts of the alert, and that reporting writes to
 * the log and returns while the alert is still on its way.
 */
#include "agent/database/STVDatabaseCorruptionHandler.h"

#include <gmock/gmock.h>

#include "TestEnvironment.h"
#include "platform/UserAlert.h"

namespace {

TEST(STVDatabaseCorruptionHandlerTest, TheVolumeIsNamedByTheLastComponentOfItsMountPoint) {
    // A trailing slash is ignored. The root and an empty mount point have no last component, and
    // both are named "/".
    const std::pair<const char*, const char*> cases[] = {
        {"/media/user/Data", "Data"}, {"/media/user/Data/", "Data"}, {"/", "/"}, {"", "/"}};
    auto& handler = STVDatabaseCorruptionHandler::defaultHandler();
    for (const auto& [mountPoint, name] : cases) {
        EXPECT_EQ(handler.humanReadableNameOfDeviceWithMountPoint(mountPoint), name) << mountPoint;
    }
}

TEST(STVDatabaseCorruptionHandlerTest, TheAlertNamesTheDevice) {
    EXPECT_EQ(STVDatabaseCorruptionHandler::alertHeader(), "Configuration has become corrupted.");
    EXPECT_EQ(STVDatabaseCorruptionHandler::alertMessage("Data"),
              "Your configuration for Data has become corrupted. Please re-configure the device to "
              "proceed with backing it up.\nYour backed up files are still available on (s) "
              "Drive or on the Stovari Online storage.");
}

TEST(STVDatabaseCorruptionHandlerTest, ReportingLogsAndReturnsWithoutWaitingForTheUser) {
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment environment;
    // The / binds before the +, so the path is joined first. Nothing creates that socket, so the
    // notice reaches no real desktop.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder / "no-bus");
    auto log = testing_support::capturedLog([] {
        STVDatabaseCorruptionHandler::defaultHandler()
            .handleCorruptionOfDatabaseOnDeviceWithMountPoint("/media/user/Data");
    });
    // The notice goes out on its own queue; let it finish before the environment is restored.
    platform::UserAlert::waitForPostedAlerts();
    // One report writes this line twice.
    EXPECT_EQ(testing_support::occurrences(
                  log, "[WARN] Configuration has become corrupted on the device `Data'\n"),
              2u);
}

}  // namespace
