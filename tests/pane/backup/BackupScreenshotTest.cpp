// What a person sees of the backup tab, on a real X server (Xvfb): the setup's welcome page,
// the device table with each kind of row (the drive, a volume backing up, one to set up, one that
// cannot be written), and a volume's settings over its plan. Kept as PNGs
// in the build folder's "artefacts". Skipped without Xvfb.
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "BackupTabFixture.h"
#include "FolderFixture.h"
#include "common/ApplicationsPaths.h"
#include "connector/STVAccountInfo.h"
#include "connector/STVCommonInfo.h"
#include "pane/AccountInfoKeeper.h"
#include "pane/ComStovariPreferencePane.h"
#include "pane/STVBackupSettingsTabViewController.h"
#include "pane/STVMainViewController.h"
#include "pane/STVPreferencesContentController.h"
#include "pane/ScreenshotFixture.h"
#include "pane/backup/STVTextBoxWithImage.h"
#include "support/ListedMountTable.h"
#include "support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using namespace backuptesting;

// Scripts the agent and opens the whole preference window for the pictures. The answers must be in
// place before facade() and the window are made, since these helpers post no notification of a
// change.
class BackupScreenshotTest : public panetesting::ScreenshotTest {
  protected:
    // The status decides what the backup tab opens with: 0 leads to the setup's welcome page, 2 to
    // the normal settings with the device table.
    void answerAccount(int32_t previousStatus) {
        startAgent(2);
        agent->answer("previousConfiguringStatus", {previousStatus});
        agent->answer("accountInfo",
                      {STVAccountInfo("User", "Demo", "user@stovari.test",
                                      std::chrono::system_clock::from_time_t(1700000000), false,
                                      false, 1, "account-1")
                           .dictionaryRepresentation()});
        STVCommonInfo totals;
        // Storage in use is 3 MiB short of 1 GiB, that is 1021 MiB. The 4 MiB video checked in the
        // plan test takes it to 1025 MiB, just past the gigabyte.
        totals.setTotalStorageSize((int64_t{1} << 30) - (int64_t{3} << 20));
        agent->answer("commonInfo", {totals.dictionaryRepresentation()});
    }
    void devices(const std::vector<Device>& list) {
        Value::Array values;
        for (const Device& device : list) values.push_back(device.value());
        agent->answer("deviceList", {Value(values)});
    }
    // The returned controller belongs to the window, so the window has to outlive the reference.
    STVPreferencesContentController& openWindow(ComStovariPreferencePane& window) {
        window.move(0, 0);
        window.show();
        // A real X server shows a window some time after show() returns, and a picture taken
        // before that could be blank.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // This is time on the manual queue: whatever the window has scheduled for its first six
        // seconds runs now, without a wait.
        queue.advance(6s);
        return window.mainViewController().contentController();
    }
};

TEST_F(BackupScreenshotTest, TheWelcomePage) {
    answerAccount(0);
    facade();
    ComStovariPreferencePane window("");
    auto& content = openWindow(window);
    // With the setup not yet done the window picks the backup tab by itself; the other tests have
    // to select it.
    ASSERT_EQ(content.selectedTabIndex(), STVPreferencesContentController::kBackupSettingsTab);
    ASSERT_TRUE(content.backupSettingsTabViewController()->isWizardShouldBeShown());
    auto* tab = dynamic_cast<STVBackupSettingsTabViewController*>(
        content.backupSettingsTabViewController());
    ASSERT_NE(tab, nullptr);
    STVSetupWizardWelcomeViewController& welcome = tab->welcomeViewController();
    // Reads the first picture box of the page. If there is none it returns an empty string, so the
    // check that follows fails with a message instead of indexing an empty list.
    auto driveSays = [&] {
        auto boxes = welcome.view()->findChildren<STVTextBoxWithImage*>();
        return boxes.empty() ? std::string() : boxes[0]->textField()->text().toStdString();
    };

    // What the page says of the drive holds: here no drive program has mounted it.
    EXPECT_NE(driveSays().find(STVSetupWizardWelcomeViewController::kDriveNotOnlineText),
              std::string::npos)
        << driveSays();
    shoot(window, "backup-welcome");

    // The page stays on display while the drive mounts on its folder and makes its desktop link,
    // while the user hides the link, and while the drive goes: the page follows each.
    auto table = std::make_shared<testsupport::ListedMountTable>();
    // From here to the end of the test the mounts come from this list, so the drive can come and
    // go without a real mount.
    testsupport::ScopedMountTable mountTable(table);
    const auto drive =
        testsupport::ListedMountTable::volume(7, *ApplicationsPaths::stodrivePath(), "fuse.sDrive");
    const std::string link = *ApplicationsPaths::stodriveDesktopShortcutPath();
    // symlink() does not create missing parent folders, so the desktop folder has to exist first.
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    // The page looks at the drive on a timer. Advancing by exactly one interval makes it look once
    // more, and each change below needs such a step before the text can follow.
    auto looksAgain = [&] {
        queue.advance(STVSetupWizardWelcomeViewController::kDriveCheckInterval);
    };

    // The mount and the link are both in place before the page looks, so it goes straight to the
    // text that mentions the shortcut.
    table->change({drive});
    ASSERT_EQ(symlink(ApplicationsPaths::stodrivePath()->c_str(), link.c_str()), 0);
    looksAgain();
    EXPECT_NE(driveSays().find(STVSetupWizardWelcomeViewController::kDriveOnlineWithShortcutText),
              std::string::npos)
        << driveSays();
    shoot(window, "backup-welcome-drive-online");
    // Only the link goes while the drive stays mounted, so the page must fall back to the plain
    // online text and not to offline.
    ASSERT_EQ(unlink(link.c_str()), 0);
    looksAgain();
    EXPECT_NE(driveSays().find(STVSetupWizardWelcomeViewController::kDriveOnlineText),
              std::string::npos)
        << driveSays();
    table->change({});
    looksAgain();
    EXPECT_NE(driveSays().find(STVSetupWizardWelcomeViewController::kDriveNotOnlineText),
              std::string::npos)
        << driveSays();
    EXPECT_TRUE(welcome.isActive());
}

TEST_F(BackupScreenshotTest, TheDeviceTableAndAVolumeOverItsPlan) {
    FolderFixture volume;
    volume.folders({"Documents/Letters", "Music", "Pictures/2024", "Videos"});
    // The file holds 4 << 20 bytes, or 4194304, the exact sum awaited below. The other folders
    // hold no files and add nothing.
    std::ofstream(volume.path("Videos/holiday.mp4"), std::ios::binary) << std::string(4 << 20, 'v');
    answerAccount(2);
    // The values follow the order of Device's fields: id, name, mount point, type, mounted,
    // enabled, read-only, POSIX file system, size, files, operation, file, percent. Trailing
    // fields left out keep their defaults, so "Photo Card" is mounted, not enabled and idle.
    devices({
        {"drive", "(s:) Drive", "", 1, true, false, false, false, uint64_t{3} << 30, 812},
        {"work", "Work Disk", volume.root(), 4, true, true, false, false, uint64_t{41} << 30, 48213,
         "Backup", volume.path("Documents/Letters/a-rather-long-letter-to-the-bank.odt"), 42},
        {"photos", "Photo Card", "/media/card", 4, true, false},
        {"cd", "Old CD", "/media/cdrom", 4, true, true, true},
    });
    facade();
    ComStovariPreferencePane window("");
    auto& content = openWindow(window);
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBackupSettingsTab);
    shoot(window, "backup-device-table");

    auto* tab =
        static_cast<STVBackupSettingsTabViewController*>(content.backupSettingsTabViewController());
    BackupViewController& page = tab->backupViewController();
    // The table sorts its devices, so the row is found by name and not by the position in the list
    // above. If no row matches, no sheet opens and the null check below stops the test.
    for (int row = 0; row < page.numberOfRows(); ++row)
        if (page.deviceAtRow(row)->device()->lastKnownName() == "Work Disk")
            page.showFolderSelectorAction(row);
    VolumeSettingsController* sheet = page.volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    auto& selector = sheet->folderSelectorController();
    // revealPath() opens the tree down to the folder and makes it the current row, which is why
    // currentIndex() is the row to check. Without the reveal the check mark would go to some other
    // row.
    for (const char* folder : {"Videos", "Music"}) {
        ASSERT_TRUE(selector.revealPath(volume.path(folder)));
        selector.outlineDataSource()->setData(selector.outlineView()->currentIndex(), Qt::Checked,
                                              Qt::CheckStateRole);
    }
    // The walk over the files runs in real time, outside the manual queue, so it is polled. The
    // sum is tested as well as the end of the walk, because a calculator that has not begun also
    // reports nothing in progress.
    ASSERT_TRUE(testsupport::eventually([&] {
        return !sheet->backupSizeCalculator().isCalculationInProgress() &&
               sheet->backupSizeCalculator().getSummarySize() == (4 << 20);
    }));
    // What the walk left on the queue runs first; then one refresh interval passes, in which the
    // sheet compares the new size with the plan.
    queue.runQueued();
    queue.advance(VolumeSettingsController::kRefreshInterval);
    ASSERT_TRUE(sheet->isExceedStorageShown());
    shoot(*page.modalWindow(), "backup-volume-settings-over-plan");
}

// The start-up volume's folders end where its own file system ends: no /proc, /sys, /dev or /run.
TEST_F(BackupScreenshotTest, TheStartUpVolumesFolders) {
    answerAccount(2);
    devices({{"system", "Computer", "/", 2, true, true}});
    facade();
    ComStovariPreferencePane window("");
    auto& content = openWindow(window);
    content.selectTabViewItemAtIndex(STVPreferencesContentController::kBackupSettingsTab);
    auto* tab =
        static_cast<STVBackupSettingsTabViewController*>(content.backupSettingsTabViewController());
    BackupViewController& page = tab->backupViewController();
    ASSERT_EQ(page.numberOfRows(), 1);
    page.showFolderSelectorAction(0);
    VolumeSettingsController* sheet = page.volumeSettingsController();
    ASSERT_NE(sheet, nullptr);
    auto root = sheet->folderSelectorController().rootNode();
    ASSERT_NE(root, nullptr);
    struct stat startUp, facts;
    // st_dev names the file system a path lies on, so comparing it with that of "/" tells a
    // separate mount from a plain folder.
    ASSERT_EQ(stat("/", &startUp), 0);
    for (const char* other : {"/proc", "/sys", "/dev", "/run"}) {
        // Where this machine mounts another file system there.
        if (stat(other, &facts) != 0 || facts.st_dev == startUp.st_dev) continue;
        const auto& listed = root->subfolders();
        // The tree lists full paths, so "/proc" is compared whole.
        EXPECT_EQ(std::find(listed.begin(), listed.end(), other), listed.end()) << other;
    }
    // Queued work runs before the tree is arranged, so that it cannot alter the view between the
    // arranging and the picture.
    queue.runQueued();
    // The top of the tree, where the start-up volume's own folders are.
    auto* view = sheet->folderSelectorController().outlineView();
    // Everything is folded and only the first top-level row opened again, so the picture shows one
    // level of folders from the top.
    view->collapseAll();
    view->expand(view->model()->index(0, 0));
    view->scrollToTop();
    shoot(*page.modalWindow(), "backup-volume-settings-start-up");
}

}  // namespace
