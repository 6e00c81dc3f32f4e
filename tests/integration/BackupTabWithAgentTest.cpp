// The backup tab against the installed agent program, on a session bus of the test's own, with
// the local test service behind the agent and a real volume: the setup chooses a folder on the
// volume, the agent sets the volume up and records the setup as done; Remove ends the volume's
// backup. (What the agent receives is checked against the scripted agent in tests/pane.)
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>
#include <filesystem>

#include "AgentFixture.h"
#include "AgentProcess.h"
#include "pane/STVApplicationServiceFacade.h"
#include "pane/STVBackupSettingsTabViewController.h"
#include "pane/STVDeviceTransaction.h"
#include "pane/backup/FolderTreeDataSource.h"
#include "pane/backup/VolumeSettingsController.h"
#include "support/ManualMainQueue.h"
#include "support/PrivateSessionBus.h"
#include "support/Waiting.h"

namespace {

using testing_support::ChildProcess;

class BackupTabWithAgentTest : public testing_support::SandboxTest {
  protected:
    void SetUp() override {
        if (!QApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char name[] = "test_integration";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        ASSERT_TRUE(service.isRunning());
        ASSERT_FALSE(bus.address().empty());
        testing_support::installInto(root());
        ASSERT_NO_FATAL_FAILURE(agent_testing::writeServicePreferences(service));
        environment().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // An account of its own: agents of other tests see this volume too.
        service.command({{"command", "addAccount"},
                         {"account",
                          {{"email", kEmail},
                           {"password", kPassword},
                           {"accountId", "account-tab"},
                           {"firstName", "Tab"},
                           {"lastName", "User"},
                           {"planSizeGB", "5"}}}});
        STVApplicationServiceFacade::Environment services;
        services.mainQueue = &queue;
        services.connector.busAddress = bus.address();
        services.connector.openURL = [this](const std::string& url) { opened.push_back(url); };
        services.runProgram = [](const std::vector<std::string>&) { return ProgramResult{0, ""}; };
        STVApplicationServiceFacade::setUp(services);
    }
    void TearDown() override {
        tab_.reset();
        queue.runQueued();
        for (QWidget* widget : QApplication::topLevelWidgets()) delete widget;
        STVApplicationServiceFacade::tearDown();
    }

    STVDaemonConnector& connector() {
        return STVApplicationServiceFacade::sharedFacade().configConnector();
    }
    // Runs the window's queue until the condition holds; the agent answers on its own time.
    bool until(const std::function<bool()>& condition) {
        return testsupport::eventually([&] {
            queue.runQueued();
            return condition();
        });
    }
    int rowOfVolume(BackupViewController& page) {
        for (int row = 0; row < page.numberOfRows(); ++row)
            if (page.deviceAtRow(row)->device()->lastKnownMountPoint() == volume.path()) return row;
        return -1;
    }
    std::shared_ptr<const STVDeviceWithBackupInfo> volumeEntry() {
        connector().updateDeviceListAndPostNotification(false);
        for (const auto& entry : connector().deviceList().value_or(IDeviceConnector::DeviceList{}))
            if (entry->device()->lastKnownMountPoint() == volume.path()) return entry;
        return nullptr;
    }

    static constexpr const char* kEmail = "tab@stovari.test";
    static constexpr const char* kPassword = "tab-password";
    testsupport::TestServiceProcess service;
    testsupport::PrivateSessionBus bus;
    testsupport::ManualMainQueue queue;
    agent_testing::MemoryVolume volume{home() + "/Camera Card"};
    std::unique_ptr<STVBackupSettingsTabViewController> tab_;
    std::vector<std::string> opened;
};

TEST_F(BackupTabWithAgentTest, TheSetupSetsTheVolumeUpAndRemoveEndsItsBackup) {
    if (!volume.mount()) GTEST_SKIP() << "mounting is not allowed here";
    std::filesystem::create_directories(volume.path() + "/DCIM/100");
    std::filesystem::create_directories(volume.path() + "/Misc");
    auto agent = std::make_unique<ChildProcess>(root() + "/usr/lib/stovari/StovariAgent");
    ASSERT_TRUE(until([&] { return connector().status() == kUserConnectorStatusLoggedOut; }));
    connector().loginWithEmail(kEmail, kPassword);
    ASSERT_TRUE(until([&] { return connector().status() == kUserConnectorStatusLoggedIn; }));
    ASSERT_TRUE(until([&] { return volumeEntry() != nullptr; }));

    tab_ = std::make_unique<STVBackupSettingsTabViewController>(&connector(), &connector());
    tab_->prepareForReuse();
    tab_->view()->resize(640, 480);
    tab_->view()->show();
    tab_->activate();
    ASSERT_EQ(tab_->state(), STVBackupSettingsTab::kWizardWelcome);
    tab_->welcomeViewController().button("Next")->click();
    ASSERT_TRUE(until([&] {
        return tab_->state() == STVBackupSettingsTabViewController::kWizardDeviceSelection;
    }));
    BackupViewController& page = tab_->backupViewController();
    ASSERT_TRUE(until([&] { return rowOfVolume(page) >= 0; }));

    // The volume's settings: one folder ticked and saved; Next sends it.
    page.showFolderSelectorAction(rowOfVolume(page));
    VolumeSettingsController* sheet = page.volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    auto& selector = sheet->folderSelectorController();
    ASSERT_TRUE(selector.revealPath(volume.path() + "/DCIM"));
    selector.outlineDataSource()->setData(selector.outlineView()->currentIndex(), Qt::Checked,
                                          Qt::CheckStateRole);
    sheet->saveButton()->click();
    ASSERT_EQ(page.volumeSettingsController(), nullptr);
    ASSERT_TRUE(page.saveButton()->isEnabled());
    page.saveButton()->click();

    // The agent registers the volume; the setup ends with the goodbye page.
    ASSERT_TRUE(
        until([&] { return tab_->state() == STVBackupSettingsTabViewController::kWizardGoodbye; }));
    std::shared_ptr<const STVDeviceWithBackupInfo> entry;
    ASSERT_TRUE(until([&] { return (entry = volumeEntry()) && entry->backupEnabled(); }));
    connector().updateDevicePreviousConfiguringStatusAndPostNotification(false);
    EXPECT_EQ(connector().previousConfiguringStatus(), 2);
    // The agent keeps the ticked folder as the volume's selection.
    STVFolderTree::Node tree;
    ASSERT_TRUE(until([&] {
        tree = connector().getFolderTreeForDeviceWithUID(entry->device()->localID());
        return tree && !tree->selectedFolders().empty();
    }));
    ASSERT_EQ(tree->selectedFolders().size(), 1u);
    EXPECT_EQ(tree->selectedFolders()[0]->folderPath(), volume.path() + "/DCIM");
    EXPECT_TRUE(tree->selectedFolders()[0]->selected());

    // In the settings, Remove confirmed ends the volume's backup.
    tab_->goodbyeViewController().button("Next")->click();
    ASSERT_EQ(tab_->state(), STVBackupSettingsTab::kWizardNormalSettings);
    ASSERT_TRUE(until([&] { return rowOfVolume(page) >= 0; }));
    page.removeDeviceAction(rowOfVolume(page));
    ASSERT_NE(page.currentRemoveAlert(), nullptr);
    for (QAbstractButton* button : page.currentRemoveAlert()->buttons())
        if (button->text() == "OK") button->click();
    EXPECT_TRUE(until([&] { return (entry = volumeEntry()) && !entry->backupEnabled(); }));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0);
}

}  // namespace
