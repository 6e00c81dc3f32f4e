// The backup tab against a scripted agent: the setup wizard's pages, the device table, and what
// the agent receives from it.
#include <unistd.h>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <csignal>

#include "BackupTabFixture.h"
#include "FolderFixture.h"
#include "pane/ComStovariPreferencePane.h"
#include "pane/QuitOnSignals.h"
#include "pane/STVDeviceTransaction.h"
#include "pane/STVMainViewController.h"
#include "pane/STVPreferencesContentController.h"
#include "pane/STVStatusField.h"
#include "pane/backup/STVActivityView.h"

namespace {

using namespace backuptesting;
using Button = STVDeviceInformationCell::Button;

class Replies : public STVBackupSettingsShouldChangeTabReplyReceiver,
                public STVShouldUnselectReplyReceiver {
  public:
    void shouldChangeTab(bool change) override { tabAnswers.push_back(change); }
    void replyToShouldUnselect(bool unselect) override { paneAnswers.push_back(unselect); }
    std::vector<bool> tabAnswers;
    std::vector<bool> paneAnswers;
};

class BackupTabTest : public BackupTabFixture {};

TEST_F(BackupTabTest, TheWizardLeadsFromWelcomeThroughTheAgentsAnswerToTheSettings) {
    previousStatus(0);
    auto& wizard = tab();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardWelcome);
    EXPECT_TRUE(wizard.isWizardShouldBeShown());
    EXPECT_EQ(wizard.preferedHeight(), 264);

    // Next waits for the agent behind the busy overlay, with no rows.
    wizard.welcomeViewController().button("Next")->click();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTabViewController::kWizardWaitingForAgent);
    EXPECT_EQ(wizard.activeViewController(), &page());
    EXPECT_EQ(wizard.preferedHeight(), 371);
    EXPECT_TRUE(page().activityView()->isActivityEnabled());
    EXPECT_EQ(page().numberOfRows(), 0);
    EXPECT_FALSE(wizard.isWizardShouldBeShown());

    // The agent says the setup is pending: the devices to choose from.
    devices({{"disk", "Disk", "/media/disk"}});
    previousStatus(1);
    EXPECT_EQ(wizard.state(), STVBackupSettingsTabViewController::kWizardDeviceSelection);
    EXPECT_EQ(page().currentWizardState(), BackupViewController::kSelection);
    EXPECT_FALSE(page().activityView()->isActivityEnabled());
    EXPECT_EQ(page().numberOfRows(), 1);
    EXPECT_EQ(page().headerLabel()->text().toStdString(),
              "Please select your backup settings below. Once you have finished, click 'Next'.");

    // Cancel shows the cancelled page; its Next the normal settings.
    page().cancelButton()->click();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTabViewController::kWizardCancelled);
    EXPECT_EQ(wizard.preferedHeight(), 264);
    wizard.cancelledViewController().button("Next")->click();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardNormalSettings);
    EXPECT_EQ(page().currentWizardState(), BackupViewController::kNormal);
    EXPECT_TRUE(page().saveButton()->isHidden());

    // A reuse starts over until the agent has the setup done.
    wizard.prepareForReuse();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardWelcome);
    previousStatus(2);
    wizard.prepareForReuse();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardNormalSettings);
    EXPECT_FALSE(wizard.isWizardShouldBeShown());
    // Next with the setup already done goes straight to the settings.
    wizard.setState(STVBackupSettingsTab::kWizardWelcome);
    wizard.welcomeViewController().button("Next")->click();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardNormalSettings);
}

TEST_F(BackupTabTest, LeavingDuringTheSetupIsAskedOnceAndAnsweredLater) {
    previousStatus(0);
    auto& wizard = tab();
    Replies replies;

    // Another tab from the welcome page: asked; Cancel keeps the tab.
    EXPECT_EQ(wizard.shouldChangeTabAtReplyReceiver(&replies), STVViewController::kUnselectLater);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), "Exit setup?");
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Warning) << "the setup's choices would be lost";
    EXPECT_EQ(buttonTitles(alerts()[0]), (std::vector<std::string>{"OK", "Cancel"}));
    // A second request while it asks shows no second alert.
    EXPECT_EQ(wizard.shouldChangeTabAtReplyReceiver(&replies), STVViewController::kUnselectCancel);
    EXPECT_EQ(alerts().size(), 1u);
    press(alerts()[0], "Cancel");
    EXPECT_EQ(replies.tabAnswers, std::vector<bool>{false});
    // OK lets the user go; coming back shows the normal settings.
    wizard.shouldChangeTabAtReplyReceiver(&replies);
    press(alerts()[0], "OK");
    EXPECT_EQ(replies.tabAnswers, (std::vector<bool>{false, true}));
    wizard.deactivate();
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardNormalSettings);
    EXPECT_EQ(wizard.shouldChangeTabAtReplyReceiver(&replies), STVViewController::kUnselectNow);

    // Leaving the window: at once but in the device selection, where OK starts over.
    wizard.activate();
    wizard.setState(STVBackupSettingsTab::kWizardWelcome);
    EXPECT_EQ(wizard.shouldUnselectPreferencePane(&replies), STVViewController::kUnselectNow);
    previousStatus(1);
    wizard.setState(STVBackupSettingsTabViewController::kWizardWaitingForAgent);
    ASSERT_EQ(wizard.state(), STVBackupSettingsTabViewController::kWizardDeviceSelection);
    EXPECT_EQ(wizard.shouldUnselectPreferencePane(&replies), STVViewController::kUnselectLater);
    ASSERT_EQ(alerts().size(), 1u);
    press(alerts()[0], "OK");
    EXPECT_EQ(replies.paneAnswers, std::vector<bool>{true});
    EXPECT_EQ(wizard.state(), STVBackupSettingsTab::kWizardWelcome);

    // The cancelled page lets the user go at once.
    wizard.setState(STVBackupSettingsTabViewController::kWizardCancelled);
    EXPECT_EQ(wizard.shouldChangeTabAtReplyReceiver(&replies), STVViewController::kUnselectNow);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(BackupTabTest, TheTableFiltersAndSortsTheDevicesByTheirWeight) {
    devices({
        {"none", "Unknown", "/media/unknown", 0},
        {"drive", "(s:) Drive", "", 1, false},
        {"away", "Away Disk", "/media/away", 4, false, true},
        {"usb", "usb stick", "/media/usb", 4, true, false},
        {"zeta", "Zeta", "/media/zeta", 3, true, true},
        {"alpha", "alpha", "/media/alpha", 4, true, true},
    });
    previousStatus(2);
    tab();
    // Enabled and mounted by name (case first), then mounted, unmounted, the drive, the rest.
    EXPECT_EQ(rowNames(), (std::vector<std::string>{"Zeta", "alpha", "usb stick", "Away Disk",
                                                    "(s:) Drive", "Unknown"}));
    // The setup lists the drive and the mounted volumes only.
    tab().setState(STVBackupSettingsTabViewController::kWizardDeviceSelection);
    EXPECT_EQ(rowNames(),
              (std::vector<std::string>{"Zeta", "alpha", "usb stick", "(s:) Drive", "Unknown"}));

    // While the agent loads its registry no row shows, in every state; offline takes the
    // overlay away and says so.
    struct Case {
        uint64_t bits;
        bool overlay;
        int32_t status;
    };
    const Case cases[] = {
        {kConfiguringStatusRegistryNotReady, true, STVStatusField::kLoadingData},
        {kConfiguringStatusRegistryNotReady | kConfiguringStatusStartFailed, false,
         STVStatusField::kOffline},
    };
    tab().setState(STVBackupSettingsTab::kWizardNormalSettings);
    for (const Case& c : cases) {
        configuring(c.bits);
        EXPECT_EQ(page().numberOfRows(), 0) << c.bits;
        EXPECT_EQ(page().activityView()->isActivityEnabled(), c.overlay) << c.bits;
        EXPECT_EQ(page().statusField()->currentStatus(), c.status) << c.bits;
    }
    configuring(0);
    EXPECT_EQ(page().numberOfRows(), 6);
}

TEST_F(BackupTabTest, RowsShowTheirStateAndTheAgentsWork) {
    devices({
        {"drive", "(s:) Drive", "", 1, true, false, false, false, 2048, 3},
        {"busy", "Work", "/media/work", 4, true, true, false, false, 1u << 20, 1234567, "Backup",
         "/media/work/report.txt", 42},
        {"ro", "Old CD", "/media/cd", 4, true, true, true},
        {"new", "Photos", "/media/photos", 4, true, false},
    });
    previousStatus(2);
    tab();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const int drive = rowOf("(s:) Drive"), busy = rowOf("Work"), ro = rowOf("Old CD"),
              fresh = rowOf("Photos");
    EXPECT_EQ(page().statusObjectValue(drive), "Online");
    EXPECT_EQ(page().statusObjectValue(busy), "Online");
    EXPECT_EQ(page().statusObjectValue(ro), "Limited\nAccess");
    EXPECT_EQ(page().statusObjectValue(fresh), "");
    EXPECT_EQ(page().statusCellForRow(fresh).kind,
              BackupViewController::StatusCell::Kind::kSetupButton);

    auto busyCell = page().informationCellForRow(busy);
    EXPECT_EQ(busyCell->formattedBackingUpString(), "Backing Up: /media/work/report.txt (42%)");
    EXPECT_EQ(busyCell->formattedFilesString(), "Files: 1,234,567");
    EXPECT_TRUE(busyCell->settingsVisible());
    EXPECT_EQ(page().informationCellForRow(drive)->status(), std::nullopt);
    EXPECT_TRUE(page().informationCellForRow(ro)->wizardMode());
    EXPECT_FALSE(page().informationCellForRow(fresh)->settingsVisible());

    // The agent configuring the new device: its Setup button and its settings wait.
    configuring(kConfiguringStatusBusyWithDevices, {"new", "busy"});
    EXPECT_FALSE(page().statusCellForRow(fresh).enabled);
    EXPECT_EQ(*page().informationCellForRow(busy)->status(), "Updating Rules");
    EXPECT_FALSE(page().informationCellForRow(busy)->settingsEnabled());
    EXPECT_EQ(page().statusField()->currentStatus(), STVStatusField::kCommunicating);

    // The file being backed up is a link: the hand shows over it, and a click reveals it.
    configuring(0);
    paintTable();
    QRect frame = cellFrame(busy, BackupViewController::kInformationColumn);
    QRect link = busyCell->frameOfBackingUpForCellFrame(frame);
    ASSERT_FALSE(link.isEmpty());
    EXPECT_TRUE(table().hasHandCursorAt(link.center()));
    clickAt(link.center());
    ASSERT_FALSE(programs.empty());
    EXPECT_EQ(programs.back()[6], "ShowItems");
    EXPECT_EQ(programs.back()[9], "file:///media/work/report.txt");
    // The drive's title opens the drive and starts it.
    programs.clear();
    clickAt(table().sDriveTitleRect().center());
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0][6], "ShowFolders");
    EXPECT_EQ(programs[1], (std::vector<std::string>{"systemctl", "--user", "start",
                                                     "com.stovari.sDrive.service"}));
}

TEST_F(BackupTabTest, OnlyTheDrivesTitleWhereItIsNowOpensTheDrive) {
    std::vector<backuptesting::Device> list{{"drive", "(s:) Drive", "", 1, true}};
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        list.push_back({"disk" + n, "Disk " + n, "/media/disk" + n, 4, true, true});
    }
    devices(list);
    previousStatus(2);
    tab();
    ASSERT_GT(table().verticalScrollBar()->maximum(), 0) << "the table must scroll";
    const auto drive =
        std::vector<std::string>{"systemctl", "--user", "start", "com.stovari.sDrive.service"};
    auto openedDrive = [&] {
        return std::find(programs.begin(), programs.end(), drive) != programs.end();
    };

    table().scrollToBottom();
    paintTable();
    const QRect title = table().sDriveTitleRect();
    ASSERT_FALSE(title.isEmpty());
    // Scrolled back, another device's title lies where the drive's was.
    table().scrollToTop();
    paintTable();
    ASSERT_NE(table().indexAt(title.center()).row(), rowOf("(s:) Drive"));
    programs.clear();
    clickAt(title.center());
    EXPECT_FALSE(openedDrive());
    EXPECT_FALSE(table().hasHandCursorAt(title.center()));

    table().scrollToBottom();
    paintTable();
    clickAt(table().sDriveTitleRect().center());
    EXPECT_TRUE(openedDrive());
}

TEST_F(BackupTabTest, RemovingAskedAndConfirmedSendsOneDisableCall) {
    devices({{"disk-1", "Backup Disk", "/media/disk", 4, true, true},
             {"disk-2", "Other", "/media/other", 4, true, true}});
    previousStatus(2);
    tab();
    const int row = rowOf("Backup Disk");
    paintTable();

    clickCellButton(row, Button::kRemove);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), "Remove Device Backup?");
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Warning) << "the backup would be lost";
    // A second request while it asks is ignored.
    page().removeDeviceAction(row);
    EXPECT_EQ(alerts().size(), 1u);
    press(alerts()[0], "Cancel");
    EXPECT_TRUE(agent->calls("enableBackupForDevicesWithIDs").empty());

    clickCellButton(row, Button::kRemove);
    ASSERT_EQ(alerts().size(), 1u);
    press(alerts()[0], "OK");
    auto calls = agent->calls("enableBackupForDevicesWithIDs");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], Value(Value::Array{}));
    EXPECT_EQ(calls[0][1], Value::array({"disk-1"}));
    EXPECT_EQ(calls[0][2], Value(Value::Dictionary{}));
    EXPECT_TRUE(page().currentTransaction().isClean());
}

// The selected folders of a rule tree, as the paths of its selected nodes.
std::vector<std::string> selectedFolders(const STVFolderTree::Node& tree) {
    std::vector<std::string> found;
    std::vector<STVFolderTree::Node> open{tree};
    while (!open.empty()) {
        auto node = open.back();
        open.pop_back();
        if (!node) continue;
        if (node->type() == 0 && node->selected()) found.push_back(*node->folderPath());
        for (const auto& child : node->selectedFolders()) open.push_back(child);
    }
    return found;
}

TEST_F(BackupTabTest, TheSetupSendsTheChosenFoldersOnceAndEndsWhenTheAgentIsDone) {
    FolderFixture volume;
    volume.folders({"Photos/2013", "Docs"});
    devices({{"usb", "usb stick", volume.root(), 4, true, false},
             {"drive", "(s:) Drive", "", 1, false}});
    previousStatus(1);
    tab().setState(STVBackupSettingsTabViewController::kWizardWaitingForAgent);
    ASSERT_EQ(tab().state(), STVBackupSettingsTabViewController::kWizardDeviceSelection);
    EXPECT_TRUE(page().cancelButton()->isEnabled());
    EXPECT_FALSE(page().saveButton()->isEnabled()) << "nothing chosen yet";

    paintTable();
    clickSetup(rowOf("usb stick"));
    VolumeSettingsController* sheet = page().volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(page().modalWindow() && page().modalWindow()->isVisible());
    // A second request while the sheet shows is ignored.
    page().showFolderSelectorAction(rowOf("usb stick"));
    EXPECT_EQ(page().volumeSettingsController(), sheet);
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    QModelIndex photos = folderRow(*sheet, volume.path("Photos"));
    ASSERT_TRUE(photos.isValid());
    clickBox(*sheet, photos);
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    // Checked and unchecked again: nothing to save.
    clickBox(*sheet, photos);
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    clickBox(*sheet, photos);
    sheet->saveButton()->click();
    EXPECT_EQ(page().volumeSettingsController(), nullptr);
    EXPECT_TRUE(page().currentTransaction().isDeviceWithUIDWillBeAdded("usb"));
    EXPECT_EQ(page().informationCellForRow(rowOf("usb stick"))->status(), "Added");
    EXPECT_TRUE(agent->calls("enableBackupForDevicesWithIDs").empty()) << "waits for Next";
    ASSERT_TRUE(page().saveButton()->isEnabled());

    // Next, twice: one call, with the rule tree of the click; the agent sets to work.
    agentConfigures(kConfiguringStatusBusyWithDevices, {"usb"});
    page().saveButton()->click();
    page().saveButton()->click();
    EXPECT_EQ(agent->calls("setPreviousConfiguringStatusToConfigured").size(), 1u);
    auto calls = agent->calls("enableBackupForDevicesWithIDs");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], Value::array({"usb"}));
    EXPECT_EQ(calls[0][1], Value(Value::Array{}));
    auto tree = STVFolderTree::fromDictionary(calls[0][2]["usb"]);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->folderPath(), "/");
    EXPECT_EQ(selectedFolders(tree), std::vector<std::string>{volume.path("Photos")});

    // The page waits for the agent, and leaving is no longer asked about.
    EXPECT_TRUE(page().isWaitingForTransactionFinishing());
    Replies replies;
    EXPECT_EQ(tab().shouldChangeTabAtReplyReceiver(&replies), STVViewController::kUnselectNow);
    EXPECT_TRUE(page().activityView()->isActivityEnabled());
    EXPECT_FALSE(page().cancelButton()->isEnabled());
    configuring(0);
    EXPECT_EQ(tab().state(), STVBackupSettingsTabViewController::kWizardGoodbye);
    EXPECT_EQ(tab().preferedHeight(), 274);

    // Goodbye's Next: the settings at once, the portal once the agent has an id for it.
    tab().goodbyeViewController().button("Next")->click();
    EXPECT_EQ(tab().state(), STVBackupSettingsTab::kWizardNormalSettings);
    EXPECT_EQ(agent->calls("updateUDIDWithLocation").size(), 1u);
}

TEST_F(BackupTabTest, TheSetupEndsAlsoWhenTheAgentIsDoneBeforeItIsAsked) {
    // A quick agent has the volume registered before the window asks how far it got: the window
    // then never hears a status other than the one it had before Next.
    FolderFixture volume;
    volume.folders({"Docs"});
    devices({{"usb", "usb stick", volume.root()}});
    previousStatus(1);
    configuring(0);
    tab().setState(STVBackupSettingsTabViewController::kWizardWaitingForAgent);
    ASSERT_EQ(tab().state(), STVBackupSettingsTabViewController::kWizardDeviceSelection);
    paintTable();
    clickSetup(rowOf("usb stick"));
    VolumeSettingsController* sheet = page().volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    clickBox(*sheet, folderRow(*sheet, volume.path("Docs")));
    sheet->saveButton()->click();
    ASSERT_TRUE(page().saveButton()->isEnabled());

    page().saveButton()->click();
    EXPECT_EQ(agent->calls("enableBackupForDevicesWithIDs").size(), 1u);
    EXPECT_EQ(tab().state(), STVBackupSettingsTabViewController::kWizardGoodbye);
    EXPECT_FALSE(page().isWaitingForTransactionFinishing());
}

TEST_F(BackupTabTest, InTheSettingsASavedSheetIsAppliedAtOnceAndAnUnmountClosesIt) {
    FolderFixture volume;
    volume.folders({"Music"});
    devices({{"usb", "usb stick", volume.root(), 4, true, true}});
    previousStatus(2);
    tab();
    paintTable();
    clickCellButton(0, Button::kConfigure);
    VolumeSettingsController* sheet = page().volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    clickBox(*sheet, folderRow(*sheet, volume.path("Music")));
    sheet->saveButton()->click();
    auto calls = agent->calls("enableBackupForDevicesWithIDs");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], Value(Value::Array{})) << "enabled already";
    EXPECT_EQ(selectedFolders(STVFolderTree::fromDictionary(calls[0][2]["usb"])),
              std::vector<std::string>{volume.path("Music")});

    // The volume goes while its sheet shows: the sheet closes and says why.
    clickCellButton(0, Button::kConfigure);
    ASSERT_NE(page().volumeSettingsController(), nullptr);
    deviceListChanged();
    EXPECT_NE(page().volumeSettingsController(), nullptr) << "still mounted";
    devices({{"usb", "usb stick", volume.root(), 4, false, true}});
    deviceListChanged();
    EXPECT_EQ(page().volumeSettingsController(), nullptr);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), "Unable to Configure Drive");
    EXPECT_EQ(alerts()[0]->icon(), QMessageBox::Critical);
}

// A signal ends the window also on the setup's device page, where a close asks "Exit setup?"
// first: nobody may be there to answer, and the session that sent it waits for the end.
TEST_F(BackupTabTest, SIGTERMOnTheSetupsDevicePageEndsTheWindow) {
    devices({{"disk", "Disk", "/media/disk"}});
    agent->answer("previousConfiguringStatus", {1});
    facade();
    ComStovariPreferencePane window("");
    window.show();
    STVMainViewController& main = window.mainViewController();
    ASSERT_EQ(main.currentVisibleViewController(), &main.contentController());
    auto* wizard = dynamic_cast<STVBackupSettingsTabViewController*>(
        main.contentController().backupSettingsTabViewController());
    ASSERT_NE(wizard, nullptr);
    wizard->welcomeViewController().button("Next")->click();
    ASSERT_EQ(wizard->state(), STVBackupSettingsTabViewController::kWizardDeviceSelection);

    QuitOnSignals quitOnSignals;
    ASSERT_TRUE(quitOnSignals.installed());
    constexpr int kStillRunning = 2;
    QTimer::singleShot(0, [] { kill(getpid(), SIGTERM); });
    QTimer::singleShot(std::chrono::seconds(10), [] { QCoreApplication::exit(kStillRunning); });
    EXPECT_EQ(QApplication::exec(), 0) << "the window did not end on SIGTERM";
}

}  // namespace
