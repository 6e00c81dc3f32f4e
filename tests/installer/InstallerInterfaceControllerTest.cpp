/*
 * Feeds the controller command texts as the setup engine would send them and looks at what they do
 * to a label, a progress bar and recorded alerts. The controller's return value is the reply for
 * the engine: empty for ordinary commands, the number of the chosen answer for an error alert. One
 * test calls it from a second thread, where the main thread's event loop has to run for the alerts
 * to be shown.
 */
#include "installer/InstallerInterfaceController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <thread>

#include "InstallerFixture.h"
#include "install/InstallMessages.h"

using Alert = RecordedAlerts::Alert;

class InstallerInterfaceControllerTest : public ::testing::Test {
  protected:
    // Members are made in this order: Qt needs the application object before any widget, and the
    // controller, which is handed the label, the bar and the alerts, comes last and is destroyed
    // first.
    QApplication& application = testApplication();
    QLabel status;
    QProgressBar bar;
    RecordedAlerts alerts;
    InstallerInterfaceController controller{&status, &bar, alerts};
};

TEST_F(InstallerInterfaceControllerTest, ActsOnlyOnCommandsWithTheirOwnWordCount) {
    // The rows build on each other, as bar and label keep their state: 150 and -1 are out of range
    // and leave the 45 of the first row. A command without its final YES, or with an unquoted text
    // that falls into several words, changes nothing.
    struct Case {
        std::string message;
        int bar;
        std::string status;
    } cases[] = {
        {InstallMessages::setProgressIndicator("45"), 45, ""},
        {InstallMessages::setProgressIndicator("150"), 45, ""},
        {InstallMessages::setProgressIndicator("-1"), 45, ""},
        {InstallMessages::setProgressIndicator("100"), 100, ""},
        {InstallMessages::setProgressIndicator("0"), 0, ""},
        {"setProgressIndicator 30\n", 0, ""},
        {InstallMessages::setProgressMessage("Copying files"), 0, "Copying files"},
        {"setProgressMessage Copying files YES\n", 0, "Copying files"},
        {InstallMessages::setProgressMessage("A \"quoted\" word"), 0, "Copying files"},
        {"somethingElse \"x\" YES\n", 0, "Copying files"},
        {"", 0, "Copying files"},
    };
    bar.setRange(0, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(controller.handleMessageFromSetupEngine(c.message), "");
        EXPECT_EQ(bar.value(), c.bar);
        EXPECT_EQ(status.text().toStdString(), c.status);
    }
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(InstallerInterfaceControllerTest, ShowsTheCompletionMessageTheEngineSet) {
    // Sent before any message was set, so it shows the default title with an empty text.
    controller.handleMessageFromSetupEngine(InstallMessages::showInstallationCompleteMessage());
    // Text first, title second, the reverse of the order in the recorded alert.
    controller.handleMessageFromSetupEngine(
        InstallMessages::setInstallationCompleteMessage("Stovari is ready.", "All done"));
    controller.setSilentMode(true);  // the completion alert shows even when silent
    controller.handleMessageFromSetupEngine(InstallMessages::showInstallationCompleteMessage());
    EXPECT_EQ(alerts.shown, (std::vector<Alert>{{"Installation complete", "", "OK", ""},
                                                {"All done", "Stovari is ready.", "OK", ""}}));
    // A success is information, not a warning.
    EXPECT_EQ(alerts.informed, (std::vector<std::string>{"Installation complete", "All done"}));
}

TEST_F(InstallerInterfaceControllerTest, AnswersTheEnginesAlertsFromTheMainThread) {
    // Only the first alert has a listed answer; the second gets the default, 0. The replies
    // checked below are these numbers as text.
    alerts.answers = {1};
    std::string answers[3];
    // As the listener does: from a thread of its own, while the main thread runs its loop.
    std::thread listener([&] {
        answers[0] = controller.handleMessageFromSetupEngine(
            InstallMessages::errorAlert({"Run script error", "Run script error \"a.sh\"", false}));
        answers[1] = controller.handleMessageFromSetupEngine(
            InstallMessages::errorAlert({"Installer error", "Failed", true}));
    });
    // The loop must run before the join: the listener waits for answers that the main thread
    // gives, so joining first would leave both waiting. After the join the answers can be read
    // without a lock.
    processEventsUntil([&] { return alerts.shown.size() == 2; });
    listener.join();
    // The non-critical alert offers a second button to go on, while the critical one has OK alone.
    EXPECT_EQ(alerts.shown, (std::vector<Alert>{{"Run script error", "Run script error \"a.sh\"",
                                                 "Cancel", "Continue anyway"},
                                                {"Installer error", "Failed", "OK", ""}}));
    // A failure the installation may go past is a caution; one that ends it, an error.
    using Kind = InstallerAlerts::Kind;
    EXPECT_EQ(alerts.kinds,
              (std::vector<std::pair<Kind, std::string>>{{Kind::Caution, "Run script error"},
                                                         {Kind::Error, "Installer error"}}));
    EXPECT_EQ(answers[0], "1");
    EXPECT_EQ(answers[1], "0");

    // Silent: nothing shown, and the engine is told to go on where it may.
    controller.setSilentMode(true);
    // Called on the main thread this time, with no loop running, since no alert has to be shown;
    // the count of two below confirms it.
    answers[2] = controller.handleMessageFromSetupEngine(
        InstallMessages::errorAlert({"Installer error", "Failed", false}));
    EXPECT_EQ(answers[2], "1");
    EXPECT_EQ(alerts.shown.size(), 2u);
}
