// The installer as shipped: its window runs the built setup engine with the archive the build
// made beside it, and the product is installed into a sandbox (STOVARI_ROOT) as it would be
// below "/".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QTimer>
#include <filesystem>

#include "InstallerFixture.h"
#include "TestEnvironment.h"
#include "installer/InstallerWindow.h"
#include "installer/StovariAppDelegate.h"

namespace {

namespace fs = std::filesystem;

class ProductInstallationTest : public testing_support::SandboxTest {};

TEST_F(ProductInstallationTest, TheInstallerWindowInstallsTheProductAndQuits) {
    if (geteuid() != 0) GTEST_SKIP() << "installing the product needs root";
    testApplication();
    std::string engine = std::string(std::getenv("STOVARI_BUILD_DIR")) + "/src/SetupEngine";
    ASSERT_TRUE(fs::exists(fs::path(engine).parent_path() / "InstallerArchive.zip"));
    RecordedAlerts alerts;
    StovariAppDelegate delegate(engine, alerts, [] { QCoreApplication::quit(); });
    delegate.applicationDidFinishLaunching(false);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(77); });
    guard.start(120000);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    EXPECT_EQ(alerts.shown,
              (std::vector<RecordedAlerts::Alert>{
                  {"Installation complete",
                   "Stovari is installed. Log in from the Stovari icon in the tray.", "OK", ""}}));
    EXPECT_EQ(delegate.window().progressIndicatorUI()->value(), 100);
    for (const char* program : {"StovariAgent", "stovari-daemon", "Stovari-Menu", "SetupEngine",
                                "StovariUpdater", "PackageFetcher", "UpdateLauncher"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(access((root() + "/usr/lib/stovari/" + program).c_str(), X_OK), 0);
    }
    for (const char* file :
         {"lib/systemd/system/stovari-daemon.service", "lib/systemd/system/stovari-agent@.service",
          "share/stovari/stovari-settings.plist", "share/stovari/release"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(root() + "/usr/" + file));
    }
    // Only the product: neither the test service nor the archive itself.
    EXPECT_FALSE(fs::exists(root() + "/usr/lib/stovari/stovari-testservice"));
    EXPECT_FALSE(fs::exists(root() + "/usr/lib/stovari/InstallerArchive.zip"));
}

}  // namespace
