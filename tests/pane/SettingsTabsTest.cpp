// The bandwidth tab, the account tab and the agent-unavailable screen against the scripted agent.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <algorithm>
#include <fstream>

#include "PaneFixture.h"
#include "common/STVAppSupport.h"
#include "connector/STVBandwidthOptions.h"
#include "pane/AccountInfoViewController.h"
#include "pane/BandwidthViewController.h"
#include "pane/STVDaemonUnavailableViewController.h"
#include "pane/STVTextFieldWithHandCursor.h"
#include "platform/SystemPaths.h"

namespace {

using namespace std::chrono_literals;
using panetesting::PaneFixture;
using Argv = std::vector<std::string>;

// Adds nothing to the fixture: the names the tests use without declaring them, such as agent,
// queue, programs, programAnswers, bundle and opened, are inherited.
class SettingsTabsTest : public PaneFixture {};

// Follows one slider move through to the agent and back: the tab shows the scripted options, the
// move sends a whole options dictionary, and the agent's record of the call is decoded again to
// compare field by field.
TEST_F(SettingsTabsTest, TheBandwidthSliderSendsTheOptionsWithTheOtherValuesUnchanged) {
    startAgent(2);
    // The values all differ from the one the slider is moved to, so a field that was reset or
    // swapped on the way would show. They are scripted before the tab is activated, since it
    // displays them straight away.
    agent->answer("bandwidthOptions",
                  {STVBandwidthOptions(40, 80, 3, true).dictionaryRepresentation()});
    facade();
    BandwidthViewController tab;
    tab.view()->show();
    tab.activate();
    EXPECT_EQ(tab.activeBandwidthTextField()->text(), "40%");
    EXPECT_EQ(tab.idleBandwidthSlider()->value(), 80);
    EXPECT_TRUE(agent->calls("updateBandwidthOptions").empty()) << "showing sends nothing";

    // The value must differ from the 40 already shown, because a QSlider signals a change only
    // when its value really changes.
    tab.activeBandwidthSlider()->setValue(25);
    EXPECT_EQ(tab.activeBandwidthTextField()->text(), "25%");
    // The call is recorded on the agent's side of the bus, so the test has to wait for it. The
    // assertion also guards the indexing below, which needs at least one call.
    ASSERT_TRUE(
        testsupport::eventually([&] { return !agent->calls("updateBandwidthOptions").empty(); }));
    auto sent = STVBandwidthOptions::fromDictionary(agent->calls("updateBandwidthOptions")[0][0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->activeBandwidth(), 25);
    EXPECT_EQ(sent->idleBandwidth(), 80);
    EXPECT_EQ(sent->computerIdleFor(), 3);
    EXPECT_TRUE(sent->turnSleepModeOff());

    // The keep-awake box flips the held flag.
    tab.turnSleepModeOff()->click();
    // The agent's record is never cleared here: the slider's call stays at index 0 and the click's
    // call is read from index 1.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return agent->calls("updateBandwidthOptions").size() == 2; }));
    sent = STVBandwidthOptions::fromDictionary(agent->calls("updateBandwidthOptions")[1][0]);
    EXPECT_FALSE(sent->turnSleepModeOff());
    // The agent's scripted answer still says 40, so 25 here shows that the second message builds
    // on the options last sent and not on a fresh read.
    EXPECT_EQ(sent->activeBandwidth(), 25);
}

TEST_F(SettingsTabsTest, StartAtLoginWritesTheSettingAndSwitchesTheUnits) {
    startAgent(2);
    facade();
    // An older login item turns start at login on at every activation, until switched off.
    std::string autostart = home / "config/autostart";
    std::filesystem::create_directories(autostart);
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the tab is activated and looks for it.
    std::ofstream(autostart + "/Stovari.desktop") << "[Desktop Entry]\n";
    BandwidthViewController tab;
    tab.view()->show();
    tab.activate();
    const Argv enable{"systemctl", "--user", "enable", BandwidthViewController::kAgentUnit,
                      BandwidthViewController::kMenuUnit};
    const Argv disable{"systemctl", "--user", "disable", BandwidthViewController::kAgentUnit,
                       BandwidthViewController::kMenuUnit};
    // The whole list is compared: one activation runs a single command naming both units, and
    // nothing else.
    ASSERT_EQ(programs, std::vector<Argv>{enable});

    // The box shows the setting (the seed turns it on).
    bool initial = tab.startStovari()->isChecked();
    // A key that was never written has no boolean value and counts as off.
    EXPECT_EQ(initial, STVAppSupport().readKey("RunAtLoad").asBool().value_or(false));
    // Brings the box to on from either state, so that the next click is surely the one that
    // switches off. The list is cleared afterwards because this click may itself run a command.
    if (!initial) tab.startStovari()->click();
    programs.clear();
    tab.startStovari()->click();  // off
    // Comparing with an optional that holds false tells a written "off" apart from a missing key,
    // which would compare unequal.
    EXPECT_EQ(STVAppSupport().readKey("RunAtLoad").asBool(), std::optional<bool>(false));
    EXPECT_EQ(programs, std::vector<Argv>{disable});
    // The old login item has to go too: if it stayed, the activation below would turn the setting
    // on again.
    EXPECT_FALSE(std::filesystem::exists(autostart + "/Stovari.desktop"));
    tab.deactivate();
    tab.activate();
    EXPECT_FALSE(tab.startStovari()->isChecked());
    tab.startStovari()->click();  // on
    EXPECT_EQ(STVAppSupport().readKey("RunAtLoad").asBool(), std::optional<bool>(true));
    // The list was last cleared before switching off, so it also proves that the deactivation and
    // activation in between ran no command.
    EXPECT_EQ(programs, (std::vector<Argv>{disable, enable}));

    tab.addSDriveIcon()->click();
    EXPECT_EQ(STVAppSupport().readKey("HideDesktopItem").asBool(), std::optional<bool>(true));
}

// Runs the report link through its outcomes on one and the same tab, so each case must end with
// its alerts closed and its bundle released before the next begins.
TEST_F(SettingsTabsTest, TheSupportArchiveIsReportedAsMadeOnlyWhenItWasMade) {
    startAgent(2);
    facade();
    AccountInfoViewController tab;
    tab.view()->show();
    tab.activate();
    struct Case {
        const char* what;
        bool empty;
        bool archives;
        // Null where no confirmation is expected and the first alert is already the result.
        const char* press;  // in the confirmation
        std::vector<std::string> steps;
        std::string result;                            // the last alert's message
        QMessageBox::Icon icon = QMessageBox::NoIcon;  // and its icon
    };
    // The steps show how far each case gets: with nothing found or after Cancel it stops at
    // "grab", and only OK leads on to "produce" and "archive".
    const Case cases[] = {
        {"nothing found",
         true,
         true,
         nullptr,
         {"grab"},
         AccountInfoViewController::kNotFoundText,
         QMessageBox::Information},
        {"cancelled", false, true, "Cancel", {"grab"}, ""},
        {"made",
         false,
         true,
         "OK",
         {"grab", "produce", "archive"},
         " Created",
         QMessageBox::Information},
        {"not made",
         false,
         false,
         "OK",
         {"grab", "produce", "archive"},
         AccountInfoViewController::kFailedText,
         QMessageBox::Critical},
    };
    for (const Case& c : cases) {
        // The empty list resets the recorded steps, so each case is compared from its own start.
        bundle = {c.empty, c.archives, {}};
        tab.reportAboutProblemsClickableLink()->click();
        if (c.press) {
            ASSERT_EQ(alerts().size(), 1u) << c.what;
            EXPECT_EQ(alerts()[0]->text().toStdString(),
                      AccountInfoViewController::kConfirmationText);
            EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Question);
            press(alerts()[0], c.press);
            QApplication::processEvents();
            queue.runQueued();
            if (std::string(c.press) == "OK") {
                EXPECT_NE(tab.progressSheet(), nullptr) << c.what;
                // The progress sheet stays up for a fixed time on the test's queue. Advancing by
                // that time closes it, and only then is the result alert looked for.
                queue.advance(AccountInfoViewController::kProgressShownFor);
                queue.runQueued();
                EXPECT_EQ(tab.progressSheet(), nullptr) << c.what;
            }
        }
        EXPECT_EQ(bundle.steps, c.steps) << c.what;
        if (c.result.empty()) {
            EXPECT_TRUE(alerts().empty()) << c.what;
        } else {
            ASSERT_EQ(alerts().size(), 1u) << c.what;
            std::string message = alerts()[0]->text().toStdString();
            // " Created" is only the ending of the message. The name before it is made anew for
            // each report, so it is taken from the last one the fixture recorded.
            if (c.result == " Created") {
                EXPECT_EQ(message, bundleNames.back() + c.result) << c.what;
            } else {
                EXPECT_EQ(message, c.result) << c.what;
            }
            EXPECT_EQ(alerts()[0]->icon(), c.icon) << c.what;
            if (!c.archives) {
                EXPECT_EQ(alerts()[0]->informativeText(), "The desktop folder is missing.");
            }
            press(alerts()[0], "OK");
            QApplication::processEvents();
        }
        // Holds for every outcome, cancelling included: the tab keeps a bundle only while a report
        // is under way.
        EXPECT_EQ(tab.supportBundle(), nullptr) << c.what;
    }
    // The account's id stands between the two hyphens. No account was scripted here, so it is
    // empty and the hyphens meet; with "account-1" the name reads as in the next check.
    EXPECT_EQ(bundleNames[0].rfind("Stovari--", 0), 0u) << bundleNames[0];
    EXPECT_EQ(AccountInfoViewController::bundleName("account-1",
                                                    std::chrono::system_clock::from_time_t(0)),
              "Stovari-account-1-1970_01_01_00_00_00");
}

TEST_F(SettingsTabsTest, TheSystemVersionComesFromOsReleaseOrTheKernel) {
    std::string path = home / "os-release";
    std::ofstream(path) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                           "GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";
    // The value is returned without its quotes, and PRETTY_NAME is chosen over the NAME and
    // VERSION_ID that are also there.
    EXPECT_EQ(AccountInfoViewController::osVersionText(path), "Debian GNU/Linux 12 (bookworm)");
    std::string kernel = AccountInfoViewController::osVersionText(home / "missing");
    // Only the prefix is checked, as the rest depends on the machine running the test.
    EXPECT_EQ(kernel.rfind("Linux ", 0), 0u) << kernel;
}

TEST_F(SettingsTabsTest, StartingTheAgentRestartsItsUnitsOnceEveryThreeSeconds) {
    facade();
    STVDaemonUnavailableViewController screen;
    screen.view()->show();
    const Argv menuRuns{"systemctl", "--user", "is-active", "--quiet",
                        STVDaemonUnavailableViewController::kMenuUnit};
    // With --quiet the exit status is the whole answer: 3 means the unit is not active, so the
    // restart of the menu unit is expected; 0 further down means it runs.
    programAnswers[menuRuns] = ProgramResult{3, ""};
    screen.startButton()->click();
    // The order counts: the agent is stopped before it is started, the drive unit follows it, and
    // the menu unit is touched only after its state was asked.
    const std::vector<Argv> restart{
        {"systemctl", "--user", "stop", STVDaemonUnavailableViewController::kAgentUnit},
        {"systemctl", "--user", "start", STVDaemonUnavailableViewController::kAgentUnit},
        {"systemctl", "--user", "start", STVDaemonUnavailableViewController::kDriveUnit},
        menuRuns,
        {"systemctl", "--user", "restart", STVDaemonUnavailableViewController::kMenuUnit}};
    EXPECT_EQ(programs, restart);
    EXPECT_EQ(STVAppSupport().readKey("KeepAlive").asBool(), std::optional<bool>(true));
    EXPECT_FALSE(screen.startButton()->isEnabled());
    EXPECT_TRUE(screen.noticeLabel()->isHidden());
    // Called directly because a disabled button ignores clicks; the wait is thus shown to be kept
    // by the method and not just by the button.
    screen.startAgent();
    EXPECT_EQ(programs.size(), restart.size()) << "a press within 3 s does nothing";
    queue.advance(3s);
    EXPECT_TRUE(screen.startButton()->isEnabled());

    // The tray app runs: left alone.
    programs.clear();
    programAnswers[menuRuns] = ProgramResult{0, ""};
    screen.startAgent();
    // Stop, two starts and the is-active question make four; the fifth command, the menu unit's
    // restart, is left out.
    EXPECT_EQ(programs.size(), 4u);

    screen.emailLink()->click();
    EXPECT_EQ(opened, std::vector<std::string>{"mailto:support@stovari.test"});
}

// Whether the user's service manager answers is asked of it, whatever systemctl's words for a
// failure: where none answers, the screen says so and the log has a WARN line. A manager that
// answers but did not start the agent is no reason for the notice; the log says what it said.
TEST_F(SettingsTabsTest, StartingTheAgentWhereNoServiceManagerAnswersSaysSo) {
    facade();
    using Screen = STVDaemonUnavailableViewController;
    const Argv stop{"systemctl", "--user", "stop", Screen::kAgentUnit};
    const Argv start{"systemctl", "--user", "start", Screen::kAgentUnit};
    const Argv manager{"systemctl", "--user", "show", "--property=Version"};
    constexpr int kNotStarted = ProgramResult::kNotStarted;
    struct Case {
        const char* what;
        // One answer serves both commands, so a case cannot have stop succeed and start fail.
        ProgramResult started;  // what stop and start answer
        ProgramResult asked;    // what the manager's version asked answers
        bool notice;
        const char* warning;  // in the log, or none
    };
    // The notice follows the exit status of the manager's query alone. The first four cases fail
    // it with differing or no words and get the notice; "a unit that fails" has the same failed
    // start but a query ending in 0, so only the log tells of it.
    const Case cases[] = {
        {"no bus at all",
         {1, "Failed to connect to bus: No medium found"},
         {1, "Failed to connect to bus: No medium found"},
         true,
         "The agent cannot be started: no service manager of the user answers"},
        {"a session bus without a service manager",
         {1,
          "Failed to start com.stovari.agent.service: Process org.freedesktop.systemd1 exited "
          "with status 1"},
         {1, "Failed to get properties: Process org.freedesktop.systemd1 exited with status 1"},
         true,
         "org.freedesktop.systemd1 exited with status 1"},
        {"words never seen before",
         {1, "Dienstverwalter fehlt"},
         {1, ""},
         true,
         "Dienstverwalter fehlt"},
        {"no systemctl",
         {kNotStarted, ""},
         {kNotStarted, ""},
         true,
         "The agent cannot be started: no service manager of the user answers"},
        {"a unit that fails",
         {1, "Job for com.stovari.agent.service failed because the control process exited"},
         {0, "Version=252"},
         false,
         "The agent's unit com.stovari.agent.service did not start: Job for "
         "com.stovari.agent.service failed"},
        {"started", {0, ""}, {0, "Version=252"}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STVDaemonUnavailableViewController screen;
        screen.view()->show();
        // Assigning the whole map drops the previous case's answers.
        programAnswers = {{stop, c.started}, {start, c.started}, {manager, c.asked}};
        programs.clear();
        std::string log = testing_support::capturedLog([&] { screen.startButton()->click(); });
        EXPECT_FALSE(screen.startButton()->isEnabled());
        // A widget counts as visible only when its parents are shown, hence the show() above.
        EXPECT_EQ(screen.noticeLabel()->isVisible(), c.notice);
        // The agent is not on PATH: the notice names it by its full path.
        EXPECT_EQ(screen.noticeLabel()->text().toStdString(),
                  c.notice ? "No service manager runs for your user here, so the agent cannot be "
                             "started from this window. Please start it yourself by running " +
                                 platform::paths::productFolder() + "/StovariAgent."
                           : "");
        if (c.warning) {
            // One failed press gives exactly one warning, though both stop and start failed.
            EXPECT_EQ(testing_support::occurrences(log, "[WARN] "), 1u) << log;
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(testing_support::occurrences(log, "[WARN] "), 0u) << log;
        }
        // The manager is asked only after a start that failed.
        EXPECT_EQ(std::count(programs.begin(), programs.end(), manager),
                  c.started.succeeded() ? 0 : 1);
        // Lets the button's pause run out while this screen still exists; the next case builds a
        // new screen on the same queue.
        queue.advance(Screen::kButtonDisabledFor);
    }
}

}  // namespace
