/*
 * Drives the installer's application delegate against an engine built by the fixture and checks
 * what a user would notice: the window's widgets, the alerts and the request to quit. The window
 * tests hand a delegate the engine's path, the recorded alerts and a quit callback, launch it,
 * then run the event loop until that callback fires. Checks placed before the loop therefore see
 * the untouched first window, and those after it the final state. The last test needs no window
 * and covers only the command line.
 */
#include "installer/StovariAppDelegate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include "InstallerFixture.h"
#include "install/SetupEngineFixture.h"
#include "installer/InstallerWindow.h"

using platform::Value;
using Alert = RecordedAlerts::Alert;

class StovariAppDelegateTest : public SetupEngineFixture {
  protected:
    StovariAppDelegateTest() { testApplication(); }

    RecordedAlerts alerts;
    // Set by the quit callbacks. A test that launches a second delegate must set it back to false
    // first, or its wait would end at once.
    bool quit = false;
};

TEST_F(StovariAppDelegateTest, ShowsWhatTheEngineReportsAndQuitsWhenItEnds) {
    addToArchive("fail.sh", "exit 1\n");
    // The failing script stands in the middle, so the completion alert at the end proves that the
    // later steps still ran.
    makeArchive(Value::array({
        Value::array({"setProgressMessage", "Copying files", "YES"}),
        Value::array({"setProgressIndicator", 60, "YES"}),
        Value::array({"runScript", "fail.sh", "NO"}),
        Value::array({"setInstallationCompleteMessage", "Done", "Stovari is ready.", "YES"}),
        Value::array({"showInstallationCompleteMessage", "YES"}),
    }));
    // Buttons count from 0 in the order the alert lists them, so 0 would be "Cancel".
    alerts.answers = {1};  // "Continue anyway"
    StovariAppDelegate delegate(enginePath(), alerts, [&] { quit = true; });
    delegate.applicationDidFinishLaunching(false);

    EXPECT_TRUE(delegate.window().isVisible());
    // No event has been processed yet, so this is the window's own first text and not one from the
    // engine.
    EXPECT_EQ(delegate.window().progressMessageUI()->text(), "Preparing installation");
    EXPECT_TRUE(delegate.window().installerTextView()->toPlainText().startsWith(
        "Online Backup and Sync Plus All This:\n• Access"));
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));

    // Still 60 from the second step: neither the failed script nor the completion message moves
    // the bar.
    EXPECT_EQ(delegate.window().progressIndicatorUI()->value(), 60);
    EXPECT_EQ(delegate.window().progressMessageUI()->text(), "Copying files");
    EXPECT_EQ(alerts.shown, (std::vector<Alert>{
                                {"Installer error", "Generic installer error (Error code: -2)",
                                 "Cancel", "Continue anyway"},
                                {"Done", "Stovari is ready.", "OK", ""},
                            }));
    EXPECT_TRUE(delegate.applicationShouldTerminate());
}

TEST_F(StovariAppDelegateTest, AMissingEngineIsReportedAndTheWindowCannotBeClosed) {
    StovariAppDelegate delegate(tmp() + "/no-engine", alerts, [&] { quit = true; });
    delegate.applicationDidFinishLaunching(false);
    QCloseEvent close;
    // sendEvent delivers before it returns. A QCloseEvent starts out accepted, so the window must
    // have refused it actively.
    QCoreApplication::sendEvent(&delegate.window(), &close);
    EXPECT_FALSE(close.isAccepted());
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    EXPECT_EQ(alerts.shown,
              (std::vector<Alert>{{"Internal Installer error",
                                   "Cannot locate installer core. Installer seems to be corrupt. "
                                   "(Error code: -3)",
                                   "OK", ""}}));

    // Silent: no window and no error alert.
    quit = false;
    alerts.shown.clear();
    StovariAppDelegate silent(tmp() + "/no-engine", alerts, [&] { quit = true; });
    silent.applicationDidFinishLaunching(true);
    EXPECT_FALSE(silent.window().isVisible());
    ASSERT_TRUE(processEventsUntil([&] { return quit; }));
    EXPECT_TRUE(alerts.shown.empty());
}

// With the application's own quit, as the installer runs: its event loop must end, both when
// the installation has ended and on Cancel (here pressed before the installation began). A
// guard ends a loop that would not, with a status of its own.
TEST_F(StovariAppDelegateTest, TheApplicationQuitsAtTheEndAndOnCancel) {
    // Any status but 0 would do, because quit() ends the loop with 0.
    constexpr int kStillRunning = 77;
    auto runApplication = [] {
        // Local to the call, so a guard left over from one run cannot end the next.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kStillRunning); });
        guard.start(60000);
        return QCoreApplication::exec();
    };
    makeArchive(Value::array({Value::array({"setProgressIndicator", 100, "YES"})}));
    {
        StovariAppDelegate delegate(enginePath(), alerts, [] { QCoreApplication::quit(); });
        delegate.applicationDidFinishLaunching(false);
        EXPECT_EQ(runApplication(), 0);
        EXPECT_EQ(delegate.window().progressIndicatorUI()->value(), 100);
        EXPECT_FALSE(delegate.window().isVisible());
    }
    {
        StovariAppDelegate delegate(enginePath(), alerts, [] { QCoreApplication::quit(); });
        delegate.applicationDidFinishLaunching(false);
        // Fires only once exec() is running; a quit() before that would have no effect and the
        // loop would go on until the guard.
        QTimer::singleShot(0, &delegate.window(),
                           [&] { delegate.window().cancelButton()->click(); });
        EXPECT_EQ(runApplication(), 0);
        EXPECT_FALSE(delegate.window().isVisible());
    }
    EXPECT_TRUE(alerts.shown.empty());
}

// An ordinary user without pkexec, or whom pkexec refuses: the window says that the
// installation was cancelled and why, and quits; nothing is installed.
TEST_F(StovariAppDelegateTest, AdministratorRightsThatCannotBeHadAreToldWithTheReason) {
    // The delegate below runs as another user, who must be able to enter this folder.
    ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
    for (const RightsRefusal& refusal : rightsRefusals()) {
        SCOPED_TRACE(refusal.name);
        usePkexecOf(refusal, tmp(), environment());
        quit = false;
        alerts.shown.clear();
        {
            // Declared before the delegate, so the delegate is destroyed first, still as the
            // ordinary user.
            AsOrdinaryUser person;
            StovariAppDelegate delegate(enginePath(), alerts, [&] { quit = true; });
            delegate.applicationDidFinishLaunching(false);
            ASSERT_TRUE(processEventsUntil([&] { return quit; }));
        }
        // Asserted, since the checks below index the first alert.
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].label, "The installation was cancelled");
        // rfind from position 0 matches only at the start: the text must begin with the reason and
        // may go on after it.
        EXPECT_EQ(alerts.shown[0].text.rfind(refusal.reason, 0), 0u) << alerts.shown[0].text;
        EXPECT_EQ(alerts.kinds[0].first, InstallerAlerts::Kind::Error);
    }
}

// The flag without a value counts as silent, and leaving it out does not.
TEST(StovariAppDelegateOptionsTest, SilentModeIsReadFromItsValue) {
    struct Case {
        std::vector<std::string> arguments;
        bool silent;
    } cases[] = {
        {{"installer"}, false},
        {{"installer", "-silentMode", "false"}, false},
        {{"installer", "-silentMode", "NO"}, false},
        {{"installer", "-silentMode", "true"}, true},
        {{"installer", "-silentMode", "YES"}, true},
        {{"installer", "-silentMode"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(StovariAppDelegate::silentModeFromArguments(c.arguments), c.silent);
    }
}
